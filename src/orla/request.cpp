#include "orla/request.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "orla/utils.h"

// The toolchain that built the client, for the User-Agent.
#define RAVIX_STRINGIFY_VALUE(x) #x
#define RAVIX_STRINGIFY(x) RAVIX_STRINGIFY_VALUE(x)
#if defined(__clang__)
#define RAVIX_TOOLCHAIN                                                                   \
    "clang-" RAVIX_STRINGIFY(__clang_major__) "." RAVIX_STRINGIFY(__clang_minor__) "." \
        RAVIX_STRINGIFY(__clang_patchlevel__)
#elif defined(__GNUC__)
#define RAVIX_TOOLCHAIN                                                          \
    "gcc-" RAVIX_STRINGIFY(__GNUC__) "." RAVIX_STRINGIFY(__GNUC_MINOR__) "." \
        RAVIX_STRINGIFY(__GNUC_PATCHLEVEL__)
#else
#define RAVIX_TOOLCHAIN "unknown"
#endif

namespace orla {

namespace {

constexpr std::string_view userAgent = "ravix-sdk/" RAVIX_TOOLCHAIN;
constexpr std::string_view jsonContentType = "application/json";

constexpr long connectTimeoutSeconds = 10;  // includes the TLS handshake
// A transfer slower than 1 byte per second for 60 seconds is abandoned; a long reply that keeps
// flowing is never cut, since searches can return hundreds of MB.
constexpr long lowSpeedBytesPerSecond = 1;
constexpr long lowSpeedSeconds = 60;
constexpr long maxRedirectsFollowed = 9;
constexpr std::string_view tooManyRedirects = "stopped after 10 redirects";
// A reserve taken from Content-Length is capped so that a lying server cannot make us
// allocate more up front than any real reply needs; a larger reply still grows as it arrives.
constexpr std::size_t maxReserveBytes = std::size_t{1} << 30;

// One header as it goes on the wire.
struct Header {
    std::string name;
    std::string value;
};

// Everything one signed request needs; `method` is "GET" or "POST".
struct Outgoing {
    std::string_view method;
    std::string_view contentType;
    std::string_view url;
    std::string_view body;
    std::string_view ak;
    std::string_view sk;
    const HeaderMap& headers;
    const QueryPairs& query;
};

// The reply as it arrives; libcurl's callbacks write here.
struct Incoming {
    std::string body;
    std::size_t announcedLength = 0;  // Content-Length of the response being read, 0 when none
    bool headersComplete = false;     // a failure from here on is a failure to read the body
    bool outOfMemory = false;
};

bool curlReady() {
    // Once, and only when a request is made: commands that send nothing never pay for it.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::size_t parseLength(std::string_view text) {
    std::size_t length = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (length > maxReserveBytes) return maxReserveBytes;
            length = length * 10 + static_cast<std::size_t>(c - '0');
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            return 0;
        }
    }
    return length;
}

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
    auto* incoming = static_cast<Incoming*>(user);
    std::string_view line(data, size * count);
    constexpr std::string_view contentLength = "content-length:";
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect): only the last one's body is the reply.
        incoming->body.clear();
        incoming->announcedLength = 0;
        incoming->headersComplete = false;
    } else if (line == "\r\n" || line == "\n") {
        incoming->headersComplete = true;
        try {
            incoming->body.reserve(std::min(incoming->announcedLength, maxReserveBytes));
        } catch (...) {
            // Reserving is only an optimisation; the body still grows as it arrives.
        }
    } else if (startsWithIgnoringCase(line, contentLength)) {
        incoming->announcedLength = parseLength(line.substr(contentLength.size()));
    }
    return size * count;
}

std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto* incoming = static_cast<Incoming*>(user);
    try {
        incoming->body.append(data, size * count);
    } catch (...) {
        // No exception may cross libcurl; a short count makes it end the transfer.
        incoming->outOfMemory = true;
        return 0;
    }
    return size * count;
}

// Owns one easy handle with its header list and error buffer; options are set through set(),
// which keeps the first failure so that a whole group of options is checked at once.
class CurlRequest {
public:
    CurlRequest() : handle_(curl_easy_init()) {
        if (handle_ == nullptr) status_ = CURLE_FAILED_INIT;
        set(CURLOPT_ERRORBUFFER, error_.data());
    }
    ~CurlRequest() {
        if (handle_ != nullptr) curl_easy_cleanup(handle_);
        curl_slist_free_all(headers_);
    }
    CurlRequest(const CurlRequest&) = delete;
    CurlRequest& operator=(const CurlRequest&) = delete;

    template <typename Value>
    void set(CURLoption option, Value value) {
        if (status_ == CURLE_OK) status_ = curl_easy_setopt(handle_, option, value);
    }

    void addHeader(const std::string& line) {
        if (status_ != CURLE_OK) return;
        curl_slist* grown = curl_slist_append(headers_, line.c_str());
        if (grown == nullptr) {
            status_ = CURLE_OUT_OF_MEMORY;
            return;
        }
        headers_ = grown;
    }

    CURLcode perform() {
        set(CURLOPT_HTTPHEADER, headers_);
        return status_ == CURLE_OK ? curl_easy_perform(handle_) : status_;
    }

    // libcurl's detailed message for the failure, or the generic text of the code.
    std::string cause(CURLcode code) const {
        return error_[0] != '\0' ? std::string(error_.data()) : curl_easy_strerror(code);
    }

private:
    CURL* handle_;
    curl_slist* headers_ = nullptr;
    std::array<char, CURL_ERROR_SIZE> error_{};
    CURLcode status_ = CURLE_OK;
};

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The text in double quotes, with quotes, backslashes and control bytes escaped, so that a
// message always stays on one line.
std::string quoted(std::string_view text) {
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
        } else if (byte < 0x20 || byte == 0x7f) {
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

bool isControl(char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

std::string_view hostOf(std::string_view url) {
    std::size_t scheme = url.find("://");
    std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::string_view authority =
        url.substr(start, end == std::string_view::npos ? end : end - start);
    std::size_t at = authority.rfind('@');
    return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// Nothing is sent to a URL that cannot be parsed; the message names the URL and the fault.
std::optional<std::string> urlProblem(const std::string& url) {
    std::string prefix = "parse " + quoted(url) + ": ";
    if (std::any_of(url.begin(), url.end(), isControl)) {
        return prefix + "invalid control character in URL";
    }
    if (hostOf(url).find(' ') != std::string_view::npos) {
        return prefix + "invalid character \" \" in host name";
    }
    UrlHandle parsed(curl_url(), &curl_url_cleanup);
    if (!parsed) return prefix + curl_url_strerror(CURLUE_OUT_OF_MEMORY);
    CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
    if (code != CURLUE_OK) return prefix + curl_url_strerror(code);
    return std::nullopt;
}

bool isTokenChar(char c) {
    constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return std::isalnum(static_cast<unsigned char>(c)) || marks.find(c) != std::string_view::npos;
}

// libcurl would write a CR or LF inside a value onto the wire, letting a value add headers of
// its own, and would cut a value at a NUL; such a request is refused before anything is sent.
std::optional<std::string> headerProblem(const std::vector<Header>& headers) {
    constexpr std::string_view forbidden("\r\n\0", 3);
    for (const Header& header : headers) {
        if (header.name.empty() ||
            !std::all_of(header.name.begin(), header.name.end(), isTokenChar)) {
            return "invalid header name " + quoted(header.name);
        }
        if (header.value.find_first_of(forbidden) != std::string::npos) {
            return "invalid header value for " + quoted(header.name) +
                   ": contains a line break or NUL";
        }
    }
    return std::nullopt;
}

std::string headerLine(const Header& header) {
    // "Name:" with nothing but blanks after it would tell libcurl to drop the header; "Name;"
    // sends it empty, which is how a blank value reads on the wire anyway.
    if (header.value.find_first_not_of(" \t\v\f") == std::string::npos) return header.name + ";";
    return header.name + ": " + header.value;
}

std::vector<Header> requestHeaders(const Outgoing& request, const std::string& requestId,
                                   std::string_view afterQuery) {
    // One clock reading serves both the date header and the signature.
    std::string timestamp = SignTimestamp(Clock::now());
    std::string authorization =
        SignWithTimestamp(request.body, requestId, request.ak, request.sk, timestamp, afterQuery);
    std::vector<Header> headers;
    headers.reserve(5 + request.headers.size());
    headers.push_back({"User-Agent", std::string(userAgent)});
    headers.push_back({"Content-Type", std::string(request.contentType)});
    headers.push_back({"Varno-Qel-Request-Id", requestId});
    headers.push_back({"Qel-Authorization", std::move(authorization)});
    headers.push_back({"Qel-Date", std::move(timestamp)});
    for (const auto& [name, value] : request.headers) {
        headers.push_back({CanonicalHeaderName(name), value});
    }
    return headers;
}

void configureClient(CurlRequest& curl, const Outgoing& request, const std::string& url,
                     Incoming& incoming) {
    curl.set(CURLOPT_URL, url.c_str());
    curl.set(CURLOPT_PATH_AS_IS, 1L);
    curl.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl.set(CURLOPT_PROTOCOLS_STR, "http,https");
    curl.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl.set(CURLOPT_SSL_VERIFYPEER, 1L);
    curl.set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Straight to the endpoint: proxy settings of the environment are not consulted.
    curl.set(CURLOPT_PROXY, "");
    curl.set(CURLOPT_NOPROXY, "*");
    curl.set(CURLOPT_ACCEPT_ENCODING, "gzip");
    curl.set(CURLOPT_FOLLOWLOCATION, 1L);
    curl.set(CURLOPT_MAXREDIRS, maxRedirectsFollowed);
    curl.set(CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    curl.set(CURLOPT_LOW_SPEED_LIMIT, lowSpeedBytesPerSecond);
    curl.set(CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
    curl.set(CURLOPT_NOSIGNAL, 1L);
    curl.set(CURLOPT_FORBID_REUSE, 1L);
    curl.set(CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl.set(CURLOPT_HEADERDATA, &incoming);
    curl.set(CURLOPT_WRITEFUNCTION, onBodyBytes);
    curl.set(CURLOPT_WRITEDATA, &incoming);
    if (request.method == "POST") {
        curl.set(CURLOPT_POST, 1L);
        curl.set(CURLOPT_POSTFIELDS, request.body.data());
        curl.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl.set(CURLOPT_HTTPGET, 1L);
    }
}

// "Get" or "Post", the URL with its query in quotes, and the cause.
std::string sendFailure(std::string_view method, const std::string& url, std::string_view cause) {
    std::string text;
    text.reserve(method.size() + url.size() + cause.size() + 6);
    text += method.front();
    for (char c : method.substr(1)) {
        text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    text += ' ';
    text += quoted(url);
    text += ": ";
    text += cause;
    return text;
}

std::string sendSigned(const Outgoing& request) {
    QueryPairs sorted = request.query;
    SortQueryPairs(sorted);
    std::string afterQuery = EncodeQueryPairs(sorted);
    std::string url(request.url);
    if (!request.query.empty() && !afterQuery.empty()) {
        url += '?';
        url += afterQuery;
    }
    std::string requestId = NewRequestId();
    if (auto problem = urlProblem(url)) return std::move(*problem);

    std::vector<Header> headers = requestHeaders(request, requestId, afterQuery);
    if (auto problem = headerProblem(headers)) return std::move(*problem);

    if (!curlReady()) {
        return sendFailure(request.method, url, curl_easy_strerror(CURLE_FAILED_INIT));
    }
    CurlRequest curl;
    Incoming incoming;
    configureClient(curl, request, url, incoming);
    for (const Header& header : headers) curl.addHeader(headerLine(header));
    // libcurl's own "Accept: */*" and "Expect: 100-continue" are not part of the request.
    curl.addHeader("Accept:");
    curl.addHeader("Expect:");

    CURLcode code = curl.perform();
    if (code == CURLE_OK) return std::move(incoming.body);
    if (code == CURLE_TOO_MANY_REDIRECTS) return sendFailure(request.method, url, tooManyRedirects);
    if (incoming.outOfMemory) return "reply too large to hold in memory";
    // Once a reply's headers are in, a failure is a failure to read its body: what was read
    // is dropped and the message stands alone.
    if (incoming.headersComplete) return curl.cause(code);
    return sendFailure(request.method, url, curl.cause(code));
}

void printRequestUrl(const std::string& url) {
    constexpr std::string_view label = "request url: ";
    std::fwrite(label.data(), 1, label.size(), stdout);
    std::fwrite(url.data(), 1, url.size(), stdout);
    std::fputc('\n', stdout);
    // Shown before a request that may take long, not after it.
    std::fflush(stdout);
}

}  // namespace

std::string OpenApiRequest(std::string_view ak, std::string_view sk, std::string_view endpoint,
                           std::string_view method, const HeaderMap& headers,
                           const QueryPairs& querys, std::string_view bodys,
                           std::string_view path) {
    std::string url = NormalizeEndpoint(endpoint);
    url += path;
    printRequestUrl(url);
    appendToAuditLog(url);
    std::string reply = Http(jsonContentType, method, url, ak, sk, headers, querys, bodys);
    appendToAuditLog(reply);
    return reply;
}

std::string Http(std::string_view contentType, std::string_view method, std::string_view url,
                 std::string_view ak, std::string_view sk, const HeaderMap& headerMap,
                 const QueryPairs& query, std::string_view body) {
    if (method == "get") return GetHttp(contentType, url, ak, sk, headerMap, query);
    if (method == "post") return PostHttp(contentType, url, body, ak, sk, headerMap, query);
    return {};
}

std::string GetHttp(std::string_view contentType, std::string_view url, std::string_view ak,
                    std::string_view sk, const HeaderMap& headerMap, const QueryPairs& query) {
    return sendSigned(Outgoing{"GET", contentType, url, {}, ak, sk, headerMap, query});
}

std::string PostHttp(std::string_view contentType, std::string_view url1, std::string_view reqParam,
                     std::string_view ak, std::string_view sk, const HeaderMap& headerMap,
                     const QueryPairs& query) {
    return sendSigned(Outgoing{"POST", contentType, url1, reqParam, ak, sk, headerMap, query});
}

std::string NormalizeEndpoint(std::string_view endpoint) {
    if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) {
        return std::string(endpoint);
    }
    std::string normalized = "https://";
    normalized += endpoint;
    return normalized;
}

std::string CanonicalHeaderName(std::string_view name) {
    std::string canonical(name);
    bool upper = true;
    for (char& c : canonical) {
        auto byte = static_cast<unsigned char>(c);
        c = static_cast<char>(upper ? std::toupper(byte) : std::tolower(byte));
        upper = c == '-';
    }
    return canonical;
}

std::string NewRequestId() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The id must still be unpredictable enough to keep requests apart.
        std::random_device device;
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += digits[bytes[i] >> 4];
        id += digits[bytes[i] & 0x0f];
    }
    return id;
}

std::string PlainQuery(const QueryPairs& pairs) {
    std::string plain;
    for (const auto& [key, value] : pairs) {
        if (!plain.empty()) plain += '&';
        plain += key;
        plain += '=';
        plain += value;
    }
    return plain;
}

}  // namespace orla
