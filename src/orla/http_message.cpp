/*
 * Turns URLs and headers into the exact text of a request, and a redirect's Location into the next
 * URL. ParseUrl splits and checks an absolute URL; RequestHead then writes its target and
 * authority unescaped into the head, relying on the control characters and spaces already refused
 * there. ResolveLocation works on text alone and checks little, so its result has to go through
 * ParseUrl before use. Text from outside passes through Quoted on its way into an error message.
 */
#include "orla/http_message.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "http1/text.h"

namespace orla::http {

namespace {

// Tab, CR, LF and NUL all count; bytes from 0x80 up do not, so UTF-8 text passes.
bool isControl(char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

bool isTokenChar(char c) {
    constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    // The cast matters: isalnum has undefined behaviour for a negative char.
    return std::isalnum(static_cast<unsigned char>(c)) || marks.find(c) != std::string_view::npos;
}

bool isHostChar(char c) {
    // Bytes of a non-ASCII name are let through as they are; no conversion happens here.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Why a URL cannot be sent to: "parse "URL": cause".
using UrlProblem = std::string;

UrlProblem parseProblem(std::string_view url, std::string_view cause) {
    return "parse " + Quoted(url) + ": " + std::string(cause);
}

// Splits "host", "host:port", "[v6]" or "[v6]:port" (user information already removed).
std::optional<std::string> splitHostPort(std::string_view authority, Url& out) {
    std::string_view port;
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return "missing \"]\" in host";
        // Stored without brackets, the form that getaddrinfo and the certificate check take;
        // Url::authority keeps them for the Host line.
        out.host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return "invalid character after \"]\"";
        port = rest.empty() ? rest : rest.substr(1);
        if (out.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
            return "invalid IPv6 address " + Quoted(out.host);
        }
    } else {
        // Splitting at the last colon leaves any earlier one in the host, where isHostChar refuses
        // it: a bare "::1" gives the host ":" and fails.
        std::size_t colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        auto bad = std::find_if_not(out.host.begin(), out.host.end(), isHostChar);
        if (bad != out.host.end()) {
            return "invalid character " + Quoted(std::string(1, *bad)) + " in host name";
        }
    }
    if (out.host.empty()) return "missing host";
    // At most five digits, so stoi below sees 99999 at worst and cannot overflow.
    bool digits = !port.empty() && port.size() <= 5 &&
                  std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!port.empty() && (!digits || std::stoi(std::string(port)) == 0 ||
                          std::stoi(std::string(port)) > 65535)) {
        std::string shown(":");
        shown.append(port);
        return "invalid port " + Quoted(shown) + " after host";
    }
    // "host:" and "host" both keep the default port, which splitUrl must have set before this
    // call.
    if (!port.empty()) out.port = port;
    return std::nullopt;
}

// The parts of a URI reference; a part that is absent differs from one that is empty.
struct Reference {
    std::optional<std::string> scheme;  // in lower case
    std::optional<std::string> authority;
    std::string path;
    // For "/a?" this is present but empty, and joined() writes the "?" back.
    std::optional<std::string> query;
};

bool isSchemeName(std::string_view text) {
    auto isSchemeChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    };
    return !text.empty() && std::isalpha(static_cast<unsigned char>(text.front())) &&
           std::all_of(text.begin(), text.end(), isSchemeChar);
}

// Splits a reference into its parts; the fragment is dropped, as it is never sent. A colon
// ends a scheme only when the text before it can be one, so "1a:b" stays a relative path.
Reference splitReference(std::string_view text) {
    Reference ref;
    // The fragment goes first, so that a "?" or "/" inside it is not taken for a separator.
    text = text.substr(0, text.find('#'));
    // Only a colon ahead of any slash or question mark can end a scheme: "/a:b" is a path.
    std::size_t colon = text.find_first_of(":/?");
    if (colon != std::string_view::npos && text[colon] == ':' && isSchemeName(text.substr(0, colon))) {
        std::string scheme(text.substr(0, colon));
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        ref.scheme = std::move(scheme);
        text.remove_prefix(colon + 1);
    }
    if (text.starts_with("//")) {
        std::size_t end = text.find_first_of("/?", 2);
        // "//h:80/x" gives the authority "h:80" and leaves "/x"; with no path or query the rest is
        // the authority.
        ref.authority = std::string(text.substr(2, end == std::string_view::npos ? end : end - 2));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    std::size_t mark = text.find('?');
    ref.path = text.substr(0, mark);
    if (mark != std::string_view::npos) ref.query = std::string(text.substr(mark + 1));
    return ref;
}

// A path with its "." and ".." segments resolved, so that a server cannot name a place above
// the root or hide where a redirect leads.
std::string removeDotSegments(std::string_view input) {
    // Moves segments from input to output, and ".." takes the last one back. "/a/b/../c" builds
    // "/a/b", drops to "/a" at "/../", then adds "/c" to give "/a/c".
    std::string output;
    auto dropLastSegment = [&output] {
        std::size_t slash = output.rfind('/');
        // Does nothing on an empty output, so "/../x" ends as "/x" and cannot climb above the
        // root.
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            // Leaves the second slash in place to begin the next segment.
            input.remove_prefix(2);
        } else if (input == "/.") {
            // Keeps the closing slash: "/a/." becomes "/a/".
            input = "/";
        } else if (input.starts_with("/../")) {
            input.remove_prefix(3);
            dropLastSegment();
        } else if (input == "/..") {
            input = "/";
            dropLastSegment();
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // Copies one segment with its leading slash. The search starts after that slash, so at
            // least one character moves and the loop ends.
            std::size_t next = input.find('/', input.starts_with('/') ? 1 : 0);
            if (next == std::string_view::npos) next = input.size();
            output.append(input.substr(0, next));
            input.remove_prefix(next);
        }
    }
    return output;
}

// A relative path put in place of the last segment of the base's path.
std::string merged(const Reference& base, std::string_view path) {
    if (base.authority && base.path.empty()) return std::string("/").append(path);
    std::size_t slash = base.path.rfind('/');
    // Keeps everything through the last slash: base "/a/b" with "c" gives "/a/c", and base "/a/"
    // with "c" gives the same.
    std::string out = slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1);
    out.append(path);
    return out;
}

// Undoes splitReference, except for the dropped fragment and the scheme's lower case.
std::string joined(const Reference& ref) {
    std::string out;
    if (ref.scheme) out.append(*ref.scheme).append(":");
    if (ref.authority) out.append("//").append(*ref.authority);
    out.append(ref.path);
    if (ref.query) out.append("?").append(*ref.query);
    return out;
}

// The URL's parts, or why it cannot be sent to.
ravix::Expected<Url, UrlProblem> splitUrl(std::string_view url) {
    // Comes first because a CR or LF in the target would start a new line in the request head.
    if (std::any_of(url.begin(), url.end(), isControl)) {
        return parseProblem(url, "invalid control character in URL");
    }
    Url parsed;
    std::string_view rest;
    if (url.starts_with("https://")) {
        parsed.tls = true;
        parsed.port = "443";
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        parsed.port = "80";
        rest = url.substr(7);
    } else {
        std::size_t colon = url.find("://");
        std::string_view scheme = colon == std::string_view::npos ? "" : url.substr(0, colon);
        return parseProblem(url, "unsupported protocol scheme " + Quoted(scheme));
    }
    rest = rest.substr(0, rest.find('#'));
    std::size_t pathStart = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, pathStart);
    // The last "@" counts, so all of "u@v" in "u@v@h" is dropped and the host is "h".
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);  // user information is never sent
    }
    if (auto problem = splitHostPort(authority, parsed)) return parseProblem(url, *problem);
    // Kept as written, with an explicit port if there was one, because it becomes the Host line.
    parsed.authority = authority;
    std::string_view target = pathStart == std::string_view::npos ? "" : rest.substr(pathStart);
    if (!target.starts_with('/')) parsed.target.push_back('/');
    parsed.target.append(target);
    // A raw space would split the request line, whose three parts are separated by spaces.
    if (parsed.target.find(' ') != std::string::npos) {
        return parseProblem(url, "invalid character \" \" in path");
    }
    return parsed;
}

}  // namespace

Result<Url> ParseUrl(std::string_view url, UrlFrom from) {
    auto split = splitUrl(url);
    // The flag is true only for a URL the caller gave; Exchange passes Redirect after the first
    // hop.
    if (!split) return Failure{std::move(split).error(), from == UrlFrom::Caller};
    return *std::move(split);
}

std::string ResolveLocation(std::string_view base, std::string_view location) {
    Reference ref = splitReference(http1::trimmed(location));
    Reference from = splitReference(base);
    Reference target;
    if (ref.scheme) {
        // A reference with its own scheme takes nothing from the base, not even a missing host, so
        // "https:x" stays without one and ParseUrl refuses it.
        target = ref;
        target.path = removeDotSegments(ref.path);
    } else {
        target.scheme = from.scheme;
        if (ref.authority) {
            target.authority = ref.authority;
            target.path = removeDotSegments(ref.path);
            target.query = ref.query;
        } else {
            target.authority = from.authority;
            if (ref.path.empty()) {
                target.path = from.path;
                // "?y=2" keeps the path and replaces the query, while an empty Location repeats
                // the base without its fragment.
                target.query = ref.query ? ref.query : from.query;
            } else {
                target.path = removeDotSegments(ref.path.starts_with('/') ? ref.path
                                                                          : merged(from, ref.path));
                target.query = ref.query;
            }
        }
    }
    return joined(target);
}

// Returns a view into `url`, valid only as long as that text, and an empty one when there is no
// scheme.
std::string_view SchemeOf(std::string_view url) {
    std::size_t colon = url.find_first_of(":/?#");
    if (colon == std::string_view::npos || url[colon] != ':') return {};
    return isSchemeName(url.substr(0, colon)) ? url.substr(0, colon) : std::string_view();
}

Result<std::string> RequestHead(std::string_view method, const Url& url, const Headers& headers,
                                std::optional<std::size_t> contentLength) {
    std::string head;
    head.reserve(512);
    head.append(method).append(" ").append(url.target).append(" HTTP/1.1\r\n");
    head.append("Host: ").append(url.authority).append("\r\n");
    // The explicit length keeps the NUL in the set; built from the literal alone, the view would
    // stop before it.
    constexpr std::string_view forbidden("\r\n\0", 3);
    for (const Header& header : headers) {
        if (header.name.empty() ||
            !std::all_of(header.name.begin(), header.name.end(), isTokenChar)) {
            return Failure{"invalid header name " + Quoted(header.name), true};
        }
        if (header.value.find_first_of(forbidden) != std::string::npos) {
            return Failure{"invalid header value for " + Quoted(header.name) +
                               ": contains a line break or NUL",
                           true};
        }
        // Blanks around a value are no part of it on the wire.
        std::string_view value = http1::trimmed(header.value);
        // An empty value is written as "Name:" with no trailing blank.
        head.append(header.name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
        // Stops a huge list from growing the text further; the size check after the loop turns
        // this into a failure, so a shortened head is not returned.
        if (head.size() > maxRequestHeadBytes) break;
    }
    head.append("Accept-Encoding: gzip\r\n");
    if (contentLength) head.append("Content-Length: ").append(std::to_string(*contentLength)).append("\r\n");
    head.append("\r\n");
    // Counts the request line and the closing blank line too; a head of exactly the maximum
    // passes.
    if (head.size() > maxRequestHeadBytes) {
        return Failure{"request header larger than " + std::to_string(maxRequestHeadBytes) + " bytes"};
    }
    return head;
}

// Keeps hostile or binary text on one line of a message: quotes and backslashes are escaped,
// control characters spelt out, and bytes from 0x80 up copied.
std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (isControl(c)) {
            // Room for a backslash, "x", two hex digits and the closing NUL: byte 7 becomes \x07.
            std::array<char, 5> escape{};
            std::snprintf(escape.data(), escape.size(), "\\x%02x", byte);
            out += escape.data();
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace orla::http
