// Log projects: /v1/project/*.

#include <algorithm>

#include "local/api/checks.h"
#include "local/api/routes.h"
#include "local/api/views.h"

namespace local {

namespace {

constexpr std::size_t maxListItems = 100;

const Param projectCode{"projectCode", ParamType::Text, true, checkCode};
const Param projectNameFilter{"projectName", ParamType::Text, false};
const Param optionalDescription{"description", ParamType::Text, false, checkDescription};

// The items of a list parameter, refused when it names nothing or too much.
Result<std::vector<std::string>> listItems(const Call& call, std::string_view name) {
    // The limit applies to items after splitting, not to the length of the text: 100 items pass
    // and 101 are refused. A parameter that is present but splits into nothing is refused as well,
    // which the route's required flag alone would not ensure.
    auto items = splitList(call.text(name));
    if (items.empty()) return badParameter(std::string(name) + " names no item");
    if (items.size() > maxListItems) {
        return badParameter(std::string(name) + " names more than " + std::to_string(maxListItems) + " items");
    }
    return items;
}

// {"<member>": {key: value, ...}, "notFound": [...]}, keys in the order asked.
template <class Key, class Value>
Json lookupView(const std::vector<std::string>& asked, const std::vector<Project>& found, std::string_view member,
                Key key, Value value) {
    Json map = Json::object();
    Json missing = Json::array();
    // The loop follows what was asked, not what was found. For a, b, a with only a found, the map
    // holds a once and notFound holds b; a missing item asked for twice is listed twice. The
    // linear search stays cheap because listItems caps the items asked for.
    for (const auto& wanted : asked) {
        auto it = std::find_if(found.begin(), found.end(), [&](const Project& p) { return key(p) == wanted; });
        if (it == found.end()) {
            missing.push_back(wanted);
        } else {
            map[wanted] = value(*it);
        }
    }
    return {{std::string(member), std::move(map)}, {"notFound", std::move(missing)}};
}

Reply createProject(Store& store, const Call& call) {
    return answer(store.createProject(call.scope(), call.text("projectName"), call.text("description")),
                  projectView);
}

Reply deleteProject(Store& store, const Call& call) {
    // Code and name come from the project the store returns, so the reply can still name what was
    // just deleted.
    return answer(store.deleteProject(call.scope(), call.text("projectCode")),
                  [](const Project& p) { return Json{{"projectCode", p.code}, {"projectName", p.name}}; });
}

Reply updateDescription(Store& store, const Call& call) {
    // Serves two routes: update, where the description may be absent, and updateProjectDesc, where
    // it is required. The alias is passed as nullopt, and renameProject does the reverse, so
    // neither request carries a value for the other's member.
    return answer(store.updateProject(call.scope(), call.text("projectCode"), call.optionalText("description"),
                                      std::nullopt),
                  projectView);
}

Reply renameProject(Store& store, const Call& call) {
    return answer(store.updateProject(call.scope(), call.text("projectCode"), std::nullopt,
                                      call.optionalText("aliasName")),
                  projectView);
}

Reply listProjects(Store& store, const Call& call) {
    // A default PageRequest goes to the store and no page to listingView, while pageProjects gives
    // the requested page to both.
    return answer(store.listProjects(call.scope(), call.text("projectName"), PageRequest{}),
                  [](const Listing<Project>& listing) { return listingView(listing, projectView); });
}

Reply pageProjects(Store& store, const Call& call) {
    // The route declares both numbers required and checks them, so they can be dereferenced here.
    PageRequest page{*call.integer("pageNum"), *call.integer("pageSize")};
    return answer(store.listProjects(call.scope(), call.text("projectName"), page),
                  [&](const Listing<Project>& listing) { return listingView(listing, projectView, &page); });
}

Reply codeByName(Store& store, const Call& call) {
    return answer(store.projectByName(call.scope(), call.text("projectName")),
                  [](const Project& p) { return Json{{"projectCode", p.code}, {"projectName", p.name}}; });
}

Reply checkExist(Store& store, const Call& call) {
    auto project = store.project(call.scope(), call.text("projectCode"));
    // A missing project is an answer, not a failure: NotFound falls through to exists being false,
    // while other errors are returned to the client.
    if (!project && project.error().kind != FailureKind::NotFound) return std::move(project.error());
    // Code and name must belong to the same project. An existing code sent with another project's
    // name gives false, and so does a name that differs only in case. The test of project comes
    // first because it must not be dereferenced when the lookup failed.
    bool exists = project && project->name == call.text("projectName");
    return ok({{"exists", exists}});
}

Reply countProjects(Store& store, const Call& call) {
    // The first half of the usage pair is the project count, the same value instanceInfo shows as
    // projectCount.
    return answer(store.usage(call.scope()), [](const auto& usage) { return Json{{"count", usage.first}}; });
}

Reply getProject(Store& store, const Call& call) {
    return answer(store.project(call.scope(), call.text("projectCode")), projectView);
}

Reply getDescription(Store& store, const Call& call) {
    return answer(store.project(call.scope(), call.text("projectCode")), [](const Project& p) {
        return Json{{"projectCode", p.code}, {"description", p.description}};
    });
}

Reply getIntroduction(Store& store, const Call& call) {
    return answer(store.project(call.scope(), call.text("projectCode")), [](const Project& p) {
        return Json{{"projectCode", p.code},
                    {"projectName", p.name},
                    {"aliasName", p.aliasName},
                    {"description", p.description}};
    });
}

// Maps each item of a list parameter through the projects found for the list.
template <class Find, class Key, class Value>
Reply lookup(const Call& call, std::string_view listName, Find find, std::string_view member, Key key, Value value) {
    // The list is checked before find runs, so an empty or oversized one never reaches the store.
    // items stays a local here because the view needs it again, after the query, to work out what
    // was not found.
    auto items = listItems(call, listName);
    if (!items) return std::move(items.error());
    return answer(find(*items), [&](const std::vector<Project>& found) {
        return lookupView(*items, found, member, key, value);
    });
}

Reply aliasNamesByName(Store& store, const Call& call) {
    // The key lambda must return the same member that the store call searches by, here the name.
    // With a different member, projects that were found would fail the comparison in lookupView
    // and be listed under notFound.
    return lookup(
        call, "projectNameList", [&](const auto& names) { return store.projectsByNames(call.scope(), names); },
        "aliasNames", [](const Project& p) { return p.name; }, [](const Project& p) { return p.aliasName; });
}

Reply namesByCode(Store& store, const Call& call) {
    // The mirror of aliasNamesByName: it searches and keys by code and gives the name.
    return lookup(
        call, "projectCodeList", [&](const auto& codes) { return store.projectsByCodes(call.scope(), codes); },
        "projectNames", [](const Project& p) { return p.code; }, [](const Project& p) { return p.name; });
}

}  // namespace

std::vector<Route> projectRoutes() {
    // This required form stands beside optionalDescription because updateProjectDesc has nothing
    // to do without a description, while create and update can go without one.
    const Param description{"description", ParamType::Text, true, checkDescription};
    // checkExist puts no check on projectName: a name no project could have simply compares
    // unequal and gives false. The two list parameters carry no check either, since listItems
    // refuses bad ones inside the handlers.
    return {
        {"POST", "/v1/project/create", {{"projectName", ParamType::Text, true, checkName}, optionalDescription},
         createProject},
        {"POST", "/v1/project/delete", {projectCode}, deleteProject},
        {"POST", "/v1/project/update", {projectCode, optionalDescription}, updateDescription},
        {"POST", "/v1/project/renameProject", {projectCode, {"aliasName", ParamType::Text, true, checkAliasName}},
         renameProject},
        {"POST", "/v1/project/updateProjectDesc", {projectCode, description}, updateDescription},
        {"GET", "/v1/project/list", {projectNameFilter}, listProjects},
        {"GET", "/v1/project/getCodeByName", {{"projectName", ParamType::Text, true, checkCode}}, codeByName},
        {"GET", "/v1/project/checkExist", {projectCode, {"projectName", ParamType::Text, true}}, checkExist},
        {"GET", "/v1/project/count", {}, countProjects},
        {"GET", "/v1/project/get", {projectCode}, getProject},
        {"GET", "/v1/project/getProjectDesc", {projectCode}, getDescription},
        {"GET", "/v1/project/getByCode", {projectCode}, getIntroduction},
        {"GET", "/v1/project/queryAliasName", {{"projectNameList", ParamType::Text, true}}, aliasNamesByName},
        {"GET", "/v1/project/queryNameByCode", {{"projectCodeList", ParamType::Text, true}}, namesByCode},
        {"GET", "/v1/project/page",
         {{"pageNum", ParamType::Integer, true, checkPageNumber},
          {"pageSize", ParamType::Integer, true, checkPageSize},
          projectNameFilter},
         pageProjects},
    };
}

}  // namespace local
