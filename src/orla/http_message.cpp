#include "orla/http_message.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace orla::http {

namespace {

bool isControl(char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

bool isTokenChar(char c) {
    constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return std::isalnum(static_cast<unsigned char>(c)) || marks.find(c) != std::string_view::npos;
}

bool isHostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

Failure parseFailure(std::string_view url, std::string_view cause) {
    return Failure{"parse " + Quoted(url) + ": " + std::string(cause), true};
}

// Splits "host", "host:port", "[v6]" or "[v6]:port" (user information already removed).
std::optional<std::string> splitHostPort(std::string_view authority, Url& out) {
    std::string_view port;
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return "missing \"]\" in host";
        out.host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return "invalid character after \"]\"";
        port = rest.empty() ? rest : rest.substr(1);
        if (out.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
            return "invalid IPv6 address " + Quoted(out.host);
        }
    } else {
        std::size_t colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        auto bad = std::find_if_not(out.host.begin(), out.host.end(), isHostChar);
        if (bad != out.host.end()) {
            return "invalid character " + Quoted(std::string(1, *bad)) + " in host name";
        }
    }
    if (out.host.empty()) return "missing host";
    bool digits = !port.empty() && port.size() <= 5 &&
                  std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!port.empty() && (!digits || std::stoi(std::string(port)) == 0 ||
                          std::stoi(std::string(port)) > 65535)) {
        std::string shown(":");
        shown.append(port);
        return "invalid port " + Quoted(shown) + " after host";
    }
    if (!port.empty()) out.port = port;
    return std::nullopt;
}

// Blanks around a value are no part of it on the wire.
std::string_view trimmed(std::string_view value) {
    constexpr std::string_view blanks = " \t";
    std::size_t first = value.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return value.substr(first, value.find_last_not_of(blanks) - first + 1);
}

}  // namespace

Result<Url> ParseUrl(std::string_view url) {
    if (std::any_of(url.begin(), url.end(), isControl)) {
        return parseFailure(url, "invalid control character in URL");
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
        return parseFailure(url, "unsupported protocol scheme " + Quoted(scheme));
    }
    rest = rest.substr(0, rest.find('#'));
    std::size_t pathStart = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, pathStart);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);  // user information is never sent
    }
    if (auto problem = splitHostPort(authority, parsed)) return parseFailure(url, *problem);
    parsed.authority = authority;
    std::string_view target = pathStart == std::string_view::npos ? "" : rest.substr(pathStart);
    if (!target.starts_with('/')) parsed.target.push_back('/');
    parsed.target.append(target);
    if (parsed.target.find(' ') != std::string::npos) {
        return parseFailure(url, "invalid character \" \" in path");
    }
    return parsed;
}

std::string ResolveLocation(std::string_view base, std::string_view location) {
    location = trimmed(location);
    if (location.starts_with("http://") || location.starts_with("https://")) {
        return std::string(location);
    }
    std::size_t schemeEnd = base.find("://") + 3;
    if (location.starts_with("//")) return std::string(base.substr(0, schemeEnd - 2)) + std::string(location);
    std::size_t pathStart = base.find_first_of("/?#", schemeEnd);
    std::string origin(base.substr(0, pathStart));
    if (location.starts_with('/')) return origin + std::string(location);
    std::string_view path =
        pathStart == std::string_view::npos ? "/" : base.substr(pathStart);
    path = path.substr(0, path.find_first_of("?#"));
    if (location.empty() || location.starts_with('?')) return origin + std::string(path) + std::string(location);
    // A relative reference replaces the last segment of the base path.
    return origin + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

Result<std::string> RequestHead(std::string_view method, const Url& url, const Headers& headers,
                                std::optional<std::size_t> contentLength) {
    std::string head;
    head.reserve(512);
    head.append(method).append(" ").append(url.target).append(" HTTP/1.1\r\n");
    head.append("Host: ").append(url.authority).append("\r\n");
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
        std::string_view value = trimmed(header.value);
        head.append(header.name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
        if (head.size() > maxRequestHeadBytes) break;
    }
    head.append("Accept-Encoding: gzip\r\n");
    if (contentLength) head.append("Content-Length: ").append(std::to_string(*contentLength)).append("\r\n");
    head.append("\r\n");
    if (head.size() > maxRequestHeadBytes) {
        return Failure{"request header larger than " + std::to_string(maxRequestHeadBytes) + " bytes"};
    }
    return head;
}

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
