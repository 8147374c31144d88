#pragma once
// What every operation does at its end: one GET with a query or one POST with a JSON body,
// carrying the one extra header `regionId`.

#include <string>
#include <string_view>

#include "json/json.h"
#include "orla/request.h"
#include "orla/sign.h"

namespace orla {

// A GET request with the operation's query pairs (in the order the operation writes them).
inline std::string getWithQuery(std::string_view ak, std::string_view sk, std::string_view endpoint,
                                const std::string& regionId, const QueryPairs& query,
                                std::string_view path) {
    return OpenApiRequest(ak, sk, endpoint, "get", HeaderMap{{"regionId", regionId}}, query, "",
                          path);
}

// A POST request whose body is the encoded JSON text.
inline std::string postJson(std::string_view ak, std::string_view sk, std::string_view endpoint,
                            const std::string& regionId, std::string_view body,
                            std::string_view path) {
    return OpenApiRequest(ak, sk, endpoint, "post", HeaderMap{{"regionId", regionId}}, {}, body,
                          path);
}

}  // namespace orla
