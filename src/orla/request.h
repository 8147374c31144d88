#pragma once
// One signed request to the service; every failure comes back as text.

#include <string>
#include <string_view>

#include "orla/send.h"
#include "orla/sign.h"

namespace orla {

// Composes the URL from endpoint and path, prints and logs it, sends one signed request,
// logs the reply and returns it (or the failure's message). Never throws.
std::string OpenApiRequest(std::string_view ak, std::string_view sk, std::string_view endpoint,
                           std::string_view method, const HeaderMap& headers,
                           const QueryPairs& querys, std::string_view bodys, std::string_view path);

// The dispatcher: "get" → GetHttp, "post" → PostHttp, anything else → empty reply, nothing sent.
std::string Http(std::string_view contentType, std::string_view method, std::string_view url,
                 std::string_view ak, std::string_view sk, const HeaderMap& headerMap,
                 const QueryPairs& query, std::string_view body);
// One signed GET request; it carries no body.
std::string GetHttp(std::string_view contentType, std::string_view url, std::string_view ak,
                    std::string_view sk, const HeaderMap& headerMap, const QueryPairs& query);
// One signed POST request whose body is `reqParam`.
std::string PostHttp(std::string_view contentType, std::string_view url1, std::string_view reqParam,
                     std::string_view ak, std::string_view sk, const HeaderMap& headerMap,
                     const QueryPairs& query);

// "https://" in front unless the endpoint starts with exactly "http://" or "https://".
std::string NormalizeEndpoint(std::string_view endpoint);
// The plain form of a query, "key=value&key=value" in the order given, nothing escaped.
std::string PlainQuery(const QueryPairs& pairs);

}  // namespace orla
