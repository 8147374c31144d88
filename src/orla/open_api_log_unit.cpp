// Operations on log units: management (JSON bodies) and lookups (queries).

#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.h"
#include "orla/open_api.h"
#include "orla/operation.h"
#include "orla/request.h"
#include "orla/text.h"

namespace orla {
namespace {

// A time to live of 0 days or fewer is left out of the body.
void addTtlDays(json::Object& body, std::int64_t ttlDays) {
    // With 30 the member is added; with 0 or -5 the body stays as it was and no error is raised,
    // so a caller can pass 0 to say that no time to live was given.
    if (ttlDays > 0) {
        body.emplace("ttlDays", ttlDays);
    }
}

// The description goes in only when its flag was given, then even when empty.
void addDescription(json::Object& body, const OptionalText& description) {
    if (description) {
        body.emplace("description", *description);
    }
}

// "map[k:v k:v]": entries in byte order of keys, values written plainly (texts and integers).
std::string plainMap(const json::Object& members) {
    // A body with ttlDays 7 and unitCode u1 comes out as "map[ttlDays:7 unitCode:u1]". Texts are
    // neither quoted nor escaped, so the result is for reading and cannot be parsed back: a text
    // holding a space or a colon looks like further entries.
    std::string shown = "map[";
    for (const auto& [key, value] : members) {
        // The opening "map[" is 4 characters long, so a longer text means an entry has been
        // written and a separator is due. A change of the prefix needs a change of this number.
        if (shown.size() > 4) {
            shown += ' ';
        }
        shown += key;
        shown += ':';
        // get_if gives a null pointer when the value holds another kind, so a value that is
        // neither text nor integer leaves only its key and colon.
        if (const auto* text = std::get_if<std::string>(&value.data)) {
            shown += *text;
        } else if (const auto* number = std::get_if<std::int64_t>(&value.data)) {
            shown += std::to_string(*number);
        }
    }
    shown += ']';
    return shown;
}

}  // namespace

// Management.

Text CreateLogUnit(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                   const Text& unitName, std::int64_t ttlDays, const OptionalText& description,
                   const Text& regionId) {
    json::Object body{{"projectCode", projectCode}, {"unitName", unitName}};
    addTtlDays(body, ttlDays);
    addDescription(body, description);
    return postJson(ak, sk, endpoint, regionId, json::encode(body), "/v1/unit/create");
}

Text UpdateLogUnit(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                   const Text& unitCode, std::int64_t ttlDays, const OptionalText& description,
                   const Text& regionId) {
    // A ttlDays of 0 or an absent description is simply missing from the body, so this request
    // cannot carry a time to live of zero; an empty description, once given, is carried.
    json::Object body{{"projectCode", projectCode}, {"unitCode", unitCode}};
    addTtlDays(body, ttlDays);
    addDescription(body, description);
    return postJson(ak, sk, endpoint, regionId, json::encode(body), "/v1/unit/update");
}

Text DeleteLogUnit(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                   const Text& unitCode, const Text& regionId) {
    const json::Object body{{"projectCode", projectCode}, {"unitCode", unitCode}};
    return postJson(ak, sk, endpoint, regionId, json::encode(body), "/v1/unit/delete");
}

// Only unitCode names the unit here; no projectCode is sent, unlike in UpdateLogUnit and
// DeleteLogUnit.
Text RenameLogUnit(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                   const Text& aliasName, const Text& regionId) {
    const json::Object body{{"aliasName", aliasName}, {"unitCode", unitCode}};
    return postJson(ak, sk, endpoint, regionId, json::encode(body), "/v1/unit/renameLogUnit");
}

Text UpdateTtl(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
               std::int64_t ttlDays, const Text& regionId) {
    json::Object body{{"unitCode", unitCode}};
    // With a ttlDays of 0 or less this adds nothing, and the request still goes out with unitCode
    // as its only member.
    addTtlDays(body, ttlDays);
    std::cout << "bodyMap: " << plainMap(body) << '\n';
    return postJson(ak, sk, endpoint, regionId, json::encode(body), "/v1/unit/updateTtl");
}

// The description is a plain Text here and not an OptionalText, so it is sent every time, and an
// empty one goes out as an empty member. The path ends in updateLogUnitNote although the member is
// called description.
Text UpdateLogUnitDescription(const Text& ak, const Text& sk, const Text& endpoint,
                              const Text& unitCode, const Text& description, const Text& regionId) {
    const json::Object body{{"description", description}, {"unitCode", unitCode}};
    return postJson(ak, sk, endpoint, regionId, json::encode(body), "/v1/unit/updateLogUnitNote");
}

// Lookups.

Text ListLogUnit(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                 const OptionalText& unitName, const Text& regionId) {
    QueryPairs query{{"projectCode", projectCode}};
    // Only an absent name is skipped: an empty or blank one still goes out as a pair, where
    // PageLogUnit would drop it.
    if (unitName) {
        query.emplace_back("unitName", *unitName);
    }
    return getWithQuery(ak, sk, endpoint, regionId, query, "/v1/unit/list");
}

Text PageLogUnit(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                 const OptionalText& unitName, std::int64_t pageNum, std::int64_t pageSize,
                 const Text& regionId) {
    QueryPairs query{{"projectCode", projectCode}};
    // A name of white space alone is left out; any other name goes as given, blanks and all.
    if (unitName && !isBlank(*unitName)) {
        query.emplace_back("unitName", *unitName);
    }
    // Numbers below 1 count as not given: pageNum 0 with pageSize 20 sends only pageSize. The two
    // are tested separately, so either can go without the other.
    if (pageNum >= 1) {
        query.emplace_back("pageNum", std::to_string(pageNum));
    }
    if (pageSize >= 1) {
        query.emplace_back("pageSize", std::to_string(pageSize));
    }
    // For project p1, page 2 and size 20 without a name this prints "querys:
    // projectCode=p1&pageNum=2&pageSize=20", unescaped and in the order the pairs were added.
    std::cout << "querys: " << PlainQuery(query) << '\n';
    return getWithQuery(ak, sk, endpoint, regionId, query, "/v1/unit/page");
}

Text CountUnit(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
               const Text& regionId) {
    // The braced list makes a temporary QueryPairs that lives until getWithQuery has returned,
    // which is long enough because the request is sent and answered within the call.
    return getWithQuery(ak, sk, endpoint, regionId, {{"projectCode", projectCode}},
                        "/v1/unit/count");
}

Text GetUnitByCode(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                   const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"unitCode", unitCode}}, "/v1/unit/get");
}

Text GetLogUnitTags(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                    const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"unitCode", unitCode}},
                        "/v1/unit/getLogUnitTags");
}

Text GetLogUnitNote(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                    const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"unitCode", unitCode}},
                        "/v1/unit/getLogUnitNote");
}

Text GetLogUnitOriginName(const Text& ak, const Text& sk, const Text& endpoint,
                          const Text& unitCode, const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"unitCode", unitCode}},
                        "/v1/unit/getLogUnitOriginName");
}

Text GetLogUnitAliasName(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                         const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"unitCode", unitCode}},
                        "/v1/unit/getLogUnitAliasName");
}

Text GetLogUnitTtlDays(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitCode,
                       const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"unitCode", unitCode}},
                        "/v1/unit/getLogUnitTtlDays");
}

Text QueryLogUnitAliasNames(const Text& ak, const Text& sk, const Text& endpoint,
                            const Text& projectCode, const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"projectCode", projectCode}},
                        "/v1/unit/queryLogUnitAliasNames");
}

Text QueryLogUnitOriginNames(const Text& ak, const Text& sk, const Text& endpoint,
                             const Text& projectCode, const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"projectCode", projectCode}},
                        "/v1/unit/queryLogUnitOriginNames");
}

// Sends the unit name alone, with no project to narrow it. The result is the raw reply text and
// not a bool, and a failure message arrives in the same string, so a caller has to read the text
// before acting on it.
Text CheckLogUnitExist(const Text& ak, const Text& sk, const Text& endpoint, const Text& unitName,
                       const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"unitName", unitName}},
                        "/v1/unit/checkLogUnitExist");
}

}  // namespace orla
