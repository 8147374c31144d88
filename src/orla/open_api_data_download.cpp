// Operations on data-download tasks: create and delete by POST, the three reads by GET.

#include <string>

#include "orla/open_api.h"
#include "orla/operation.h"

namespace orla {

Text CreateDownload(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                    std::int64_t from, std::int64_t to, std::int64_t customLogNum,
                    const Text& query, const Text& format, bool reverse, const Text& regionId) {
    const std::string body = json::encode(json::Object{
        {"customLogNum", customLogNum},
        {"format", format},
        {"from", from},
        {"query", query},
        {"reverse", reverse},
        {"to", to},
        {"unitCode", unitCode},
    });
    return postJson(ak, sk, endpoint, regionId, body, "/v1/dataDownload/create");
}

Text DeleteDownload(const Text& ak, const Text& sk, const Text& endpoint, const Text& taskCode,
                    const Text& regionId) {
    const std::string body = json::encode(json::Object{{"taskCode", taskCode}});
    return postJson(ak, sk, endpoint, regionId, body, "/v1/dataDownload/delete");
}

Text GetSignUrlDownload(const Text& ak, const Text& sk, const Text& endpoint,
                        const Text& taskCode, const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"taskCode", taskCode}},
                        "/v1/dataDownload/getSignUrl");
}

Text ListTaskDownload(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                      std::int64_t pageSize, std::int64_t pageNum, const Text& regionId) {
    // A GET carries no body, so the page values travel as further query pairs, the way the
    // project and log-unit pages send theirs; a value of 0 or below asks for the service default.
    QueryPairs query{{"unitCode", unitCode}};
    if (pageSize > 0) {
        query.emplace_back("pageSize", std::to_string(pageSize));
    }
    if (pageNum > 0) {
        query.emplace_back("pageNum", std::to_string(pageNum));
    }
    return getWithQuery(ak, sk, endpoint, regionId, query, "/v1/dataDownload/listTask");
}

Text QueryDownload(const Text& ak, const Text& sk, const Text& endpoint, const Text& taskCode,
                   const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"taskCode", taskCode}},
                        "/v1/dataDownload/query");
}

}  // namespace orla
