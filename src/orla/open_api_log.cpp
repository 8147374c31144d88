// The log search operation: one POST whose body always holds all nine search members.

#include <string>

#include "orla/open_api.h"
#include "orla/operation.h"

namespace orla {

// Nothing is checked or left out before sending: a limit of 0, an empty cursor or a startTime
// later than endTime goes into the body as given. PageLogUnit, by contrast, drops a page number
// below 1, so a 0 does not mean "not given" here.
Text GetLogs(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
             const Text& unitCode, std::int64_t startTime, std::int64_t endTime,
             const Text& query, bool reverse, const Text& searchType, std::int64_t limit,
             const Text& cursor, const Text& regionId) {
    const std::string body = json::encode(json::Object{
        {"cursor", cursor},
        {"endTime", endTime},
        {"limit", limit},
        {"projectCode", projectCode},
        {"query", query},
        {"reverse", reverse},
        {"searchType", searchType},
        {"startTime", startTime},
        {"unitCode", unitCode},
    });
    return postJson(ak, sk, endpoint, regionId, body, "/v1/content/getLogs");
}

}  // namespace orla
