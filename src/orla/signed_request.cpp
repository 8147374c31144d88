// The transport's side of a signed request: its headers, its signature and the exchange, with
// every failure turned into the message shown in place of a reply.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <random>
#include <utility>

#include "orla/http_client.h"
#include "orla/send.h"
#include "orla/sign.h"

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

http::Headers requestHeaders(const SignedRequest& request, const std::string& requestId,
                             std::string_view afterQuery) {
    // One clock reading serves both the date header and the signature.
    std::string timestamp = SignTimestamp(Clock::now());
    std::string authorization =
        SignWithTimestamp(request.body, requestId, request.ak, request.sk, timestamp, afterQuery);
    http::Headers headers;
    headers.reserve(5 + request.headers.size());
    headers.push_back({"User-Agent", std::string(userAgent)});
    headers.push_back({"Content-Type", std::string(request.contentType)});
    headers.push_back({std::string(requestIdHeader), requestId});
    headers.push_back({std::string(authorizationHeader), std::move(authorization)});
    headers.push_back({std::string(dateHeader), std::move(timestamp)});
    for (const auto& [name, value] : request.headers) {
        headers.push_back({CanonicalHeaderName(name), value});
    }
    return headers;
}

// A failure as it is shown: on its own, or after "Get" or "Post" and the URL with its query in
// quotes.
RequestFailure shown(std::string_view method, const std::string& url, http::Failure failure) {
    if (failure.standsAlone) return RequestFailure{std::move(failure.cause)};
    std::string text;
    text += method.front();
    for (char c : method.substr(1)) {
        text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    text += ' ';
    text += http::Quoted(url);
    text += ": ";
    text += failure.cause;
    return RequestFailure{std::move(text)};
}

}  // namespace

Outcome Send(const SignedRequest& request) {
    std::string afterQuery = CanonicalQuery(request.query);
    std::string url(request.url);
    if (!request.query.empty() && !afterQuery.empty()) {
        url += '?';
        url += afterQuery;
    }
    std::string requestId = NewRequestId();
    // Before OpenSSL's first use: the memory it would free at exit goes back to the system with
    // the process anyway, and the process ends after this one request.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    auto parsed = http::ParseUrl(url);
    if (!parsed) return shown(request.method, url, std::move(parsed).error());
    // The key id is written in clear into a header; named as the user gave it, not as the
    // header it would have broken.
    if (request.ak.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return RequestFailure{"invalid --ak: contains a line break or NUL"};
    }
    auto limit = http::ReplyLimit();
    if (!limit) return shown(request.method, url, std::move(limit).error());
    http::Outgoing outgoing{request.method, url, requestHeaders(request, requestId, afterQuery),
                            request.body};
    auto exchanged = http::Exchange(outgoing, http::Limits{*limit, {}});
    if (!exchanged) return shown(request.method, url, std::move(exchanged).error());
    return *std::move(exchanged);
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
    // The kernel's generator, which OpenSSL's own is seeded from: starting OpenSSL's would cost
    // more than all the rest of a plain HTTP request.
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) &&
        RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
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

}  // namespace orla
