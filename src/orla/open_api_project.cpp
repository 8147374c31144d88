// Operations on log projects: five POST changes with JSON bodies, ten GET lookups with queries.

#include <iostream>
#include <string>

#include "orla/open_api.h"
#include "orla/operation.h"
#include "orla/text.h"

namespace orla {
namespace {

// A body of text members, plus `description` only when it was given (then even when empty).
std::string projectBody(json::Object members, const OptionalText& description) {
    // The members are taken by value, so the callers' braced lists build the object directly and
    // the description can be added without touching anything of theirs.
    if (description) {
        members.emplace("description", *description);
    }
    return json::encode(members);
}

}  // namespace

Text CreateProject(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectName,
                   const OptionalText& description, const Text& regionId) {
    // For the name demo without a description the body holds projectName alone; with an empty
    // description given it holds both members.
    const std::string body = projectBody({{"projectName", projectName}}, description);
    return postJson(ak, sk, endpoint, regionId, body, "/v1/project/create");
}

Text DeleteProject(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                   const Text& regionId) {
    const std::string body = json::encode(json::Object{{"projectCode", projectCode}});
    return postJson(ak, sk, endpoint, regionId, body, "/v1/project/delete");
}

Text UpdateProject(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                   const OptionalText& description, const Text& regionId) {
    const std::string body = projectBody({{"projectCode", projectCode}}, description);
    // The body goes out on a line of its own before the request, so the operator sees the change.
    std::cout << body << '\n';
    return postJson(ak, sk, endpoint, regionId, body, "/v1/project/update");
}

// The projectCode picks the project, and aliasName is sent as given, even when empty; nothing here
// checks it.
Text RenameProject(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                   const Text& aliasName, const Text& regionId) {
    const std::string body =
        json::encode(json::Object{{"aliasName", aliasName}, {"projectCode", projectCode}});
    return postJson(ak, sk, endpoint, regionId, body, "/v1/project/renameProject");
}

// Takes a plain Text where UpdateProject takes an OptionalText: the description member is present
// every time, so an empty text is sent as an empty description and cannot mean "leave it alone".
Text UpdateProjectDescription(const Text& ak, const Text& sk, const Text& endpoint,
                              const Text& projectCode, const Text& description,
                              const Text& regionId) {
    const std::string body =
        json::encode(json::Object{{"description", description}, {"projectCode", projectCode}});
    return postJson(ak, sk, endpoint, regionId, body, "/v1/project/updateProjectDesc");
}

Text ListProject(const Text& ak, const Text& sk, const Text& endpoint,
                 const OptionalText& projectName, const Text& regionId) {
    QueryPairs query;
    // A name that was given goes out even when empty or blank, which PageProject would not do;
    // without one the query has no pairs and the line printed below is just the label.
    if (projectName) {
        query.emplace_back("projectName", *projectName);
    }
    std::cout << "querys: " << PlainQuery(query) << '\n';
    return getWithQuery(ak, sk, endpoint, regionId, query, "/v1/project/list");
}

Text GetCodeByName(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectName,
                   const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"projectName", projectName}},
                        "/v1/project/getCodeByName");
}

Text CheckProjectExist(const Text& ak, const Text& sk, const Text& endpoint,
                       const Text& projectCode, const Text& projectName, const Text& regionId) {
    // Both pairs are sent every time, even when one text is empty: neither is optional, and
    // nothing here checks that they name the same project.
    return getWithQuery(ak, sk, endpoint, regionId,
                        {{"projectCode", projectCode}, {"projectName", projectName}},
                        "/v1/project/checkExist");
}

Text CountProject(const Text& ak, const Text& sk, const Text& endpoint, const Text& regionId) {
    // The empty braces stand for a query without pairs; regionId still travels, as the header
    // getWithQuery adds.
    return getWithQuery(ak, sk, endpoint, regionId, {}, "/v1/project/count");
}

Text GetProject(const Text& ak, const Text& sk, const Text& endpoint, const Text& projectCode,
                const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"projectCode", projectCode}},
                        "/v1/project/get");
}

Text GetProjectDescription(const Text& ak, const Text& sk, const Text& endpoint,
                           const Text& projectCode, const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"projectCode", projectCode}},
                        "/v1/project/getProjectDesc");
}

// Sends the same single projectCode pair as GetProject and GetProjectDescription. Only the path
// differs, so folding the three together would have to keep their paths apart.
Text GetProjectByCode(const Text& ak, const Text& sk, const Text& endpoint,
                      const Text& projectCode, const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"projectCode", projectCode}},
                        "/v1/project/getByCode");
}

// The list is one text and goes out as one pair, neither split nor checked here, so its separators
// are up to the caller.
Text QueryAliasName(const Text& ak, const Text& sk, const Text& endpoint,
                    const Text& projectNameList, const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"projectNameList", projectNameList}},
                        "/v1/project/queryAliasName");
}

// As in QueryAliasName, several codes travel inside a single value; one pair for each code would
// be a different query.
Text QueryNameByCode(const Text& ak, const Text& sk, const Text& endpoint,
                     const Text& projectCodeList, const Text& regionId) {
    return getWithQuery(ak, sk, endpoint, regionId, {{"projectCodeList", projectCodeList}},
                        "/v1/project/queryNameByCode");
}

Text PageProject(const Text& ak, const Text& sk, const Text& endpoint,
                 const OptionalText& projectName, std::int64_t pageNum, std::int64_t pageSize,
                 const Text& regionId) {
    // Both numbers are sent every time, unlike in PageLogUnit, which drops values below 1: a
    // pageSize of 0 goes out as "pageSize=0". In the pairs handed on, pageSize stands before
    // pageNum.
    QueryPairs query{{"pageSize", std::to_string(pageSize)}, {"pageNum", std::to_string(pageNum)}};
    // A name of blanks only would filter nothing; a real name goes out as typed, blanks and all.
    if (projectName && !isBlank(*projectName)) {
        query.emplace_back("projectName", *projectName);
    }
    return getWithQuery(ak, sk, endpoint, regionId, query, "/v1/project/page");
}

}  // namespace orla
