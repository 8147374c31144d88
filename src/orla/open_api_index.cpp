// Operations on the field indexes of a log unit: two writes with JSON bodies, three GETs.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.h"
#include "orla/open_api.h"
#include "orla/operation.h"

namespace orla {
namespace {

// Sends the index write body: one field entry per field name, the switch and the two codes.
Text postIndexWrite(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                    const Text& unitCode, bool fullTextIndex, const TextList& fieldName,
                    const TextList& dataType, const Text& regionId, std::string_view path) {
    static const Text noType;
    json::Array fields;
    fields.reserve(fieldName.size());
    for (std::size_t i = 0; i < fieldName.size(); ++i) {
        // Callers pass lists of equal length; a shorter type list must still not read past its end.
        const Text& type = i < dataType.size() ? dataType[i] : noType;
        fields.emplace_back(json::Object{{"dataType", type}, {"fieldName", fieldName[i]}});
    }
    const std::string body = json::encode(json::Object{{"fields", std::move(fields)},
                                                       {"fullTextIndex", fullTextIndex},
                                                       {"projectCode", projectCode},
                                                       {"unitCode", unitCode}});
    return postJson(ak, sk, endpoint, regionId, body, path);
}

}  // namespace

Text GetIndex(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
              const Text& unitCode, const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId,
                        {{"projectCode", projectCode}, {"unitCode", unitCode}},
                        "/v1/index/getIndex");
}

Text CreateIndex(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                 const Text& unitCode, bool fullTextIndex, const TextList& fieldName,
                 const TextList& dataType, const Text& regionId) {
    return postIndexWrite(ak, sk, endpoint, projectCode, unitCode, fullTextIndex, fieldName,
                          dataType, regionId, "/v1/index/createIndex");
}

Text UpdateIndex(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                 const Text& unitCode, bool fullTextIndex, const TextList& fieldName,
                 const TextList& dataType, const Text& regionId) {
    return postIndexWrite(ak, sk, endpoint, projectCode, unitCode, fullTextIndex, fieldName,
                          dataType, regionId, "/v1/index/updateIndex");
}

// The service removes an index through a GET, project code first in the query.
Text DeleteIndex(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                 const Text& unitCode, const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId,
                        {{"projectCode", projectCode}, {"unitCode", unitCode}},
                        "/v1/index/deleteIndex");
}

Text GetIndexCount(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                   const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"unitCode", unitCode}},
                        "/v1/index/getIndexCount");
}

}  // namespace orla
