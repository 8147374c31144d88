/*
 * Turns an endpoint, a path and an operation's headers, query and body into one signed exchange
 * and gives back its text. OpenApiRequest builds the URL, prints and logs it, then calls Http,
 * which picks GET or POST; both fill a SignedRequest for Send. The reply's body and a failure's
 * message come back through the same string and the status is dropped, so callers cannot tell the
 * two apart by type.
 */
#include "orla/request.h"

#include <cstdio>
#include <utility>

#include "orla/send.h"
#include "orla/utils.h"

namespace orla {

namespace {

constexpr std::string_view jsonContentType = "application/json";

// The text a request came to, as it is printed and logged: the reply's body whatever its
// status, or the failure's message in its place.
std::string replyText(Outcome outcome) {
    if (outcome) return std::move(outcome->body);
    return std::move(outcome).error().message;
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
    // Logged before sending, so the URL is on record even if no reply comes; the query pairs are
    // not part of it.
    appendToAuditLog(url);
    std::string reply = Http(jsonContentType, method, url, ak, sk, headers, querys, bodys);
    appendToAuditLog(reply);
    return reply;
}

std::string Http(std::string_view contentType, std::string_view method, std::string_view url,
                 std::string_view ak, std::string_view sk, const HeaderMap& headerMap,
                 const QueryPairs& query, std::string_view body) {
    // The match is exact and lower-case: "GET" would send nothing and return an empty text.
    if (method == "get") return GetHttp(contentType, url, ak, sk, headerMap, query);
    if (method == "post") return PostHttp(contentType, url, body, ak, sk, headerMap, query);
    return {};
}

std::string GetHttp(std::string_view contentType, std::string_view url, std::string_view ak,
                    std::string_view sk, const HeaderMap& headerMap, const QueryPairs& query) {
    // SignedRequest holds only views and references, which stay valid because Send returns before
    // the caller's arguments go away.
    return replyText(Send(SignedRequest{"GET", contentType, url, {}, ak, sk, headerMap, query}));
}

std::string PostHttp(std::string_view contentType, std::string_view url1, std::string_view reqParam,
                     std::string_view ak, std::string_view sk, const HeaderMap& headerMap,
                     const QueryPairs& query) {
    return replyText(
        Send(SignedRequest{"POST", contentType, url1, reqParam, ak, sk, headerMap, query}));
}

std::string NormalizeEndpoint(std::string_view endpoint) {
    if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) {
        return std::string(endpoint);
    }
    std::string normalized = "https://";
    normalized += endpoint;
    return normalized;
}

std::string PlainQuery(const QueryPairs& pairs) {
    std::string plain;
    for (const auto& [key, value] : pairs) {
        // Each pair writes at least "=", so a non-empty text means a pair came before.
        if (!plain.empty()) plain += '&';
        plain += key;
        plain += '=';
        plain += value;
    }
    return plain;
}

}  // namespace orla
