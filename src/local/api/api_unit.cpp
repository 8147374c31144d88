// Log units: /v1/unit/*.

#include "local/api/checks.h"
#include "local/downloads/downloads.h"
#include "local/api/routes.h"
#include "local/api/views.h"

namespace local {

namespace {

// Applies to the page route alone, where pageSize may be left out; the project page route requires
// it.
constexpr std::int64_t defaultPageSize = 10;

const Param projectCode{"projectCode", ParamType::Text, true, checkCode};
const Param unitCode{"unitCode", ParamType::Text, true, checkCode};
const Param unitNameFilter{"unitName", ParamType::Text, false};
const Param optionalTtl{"ttlDays", ParamType::Integer, false, checkTtlDays};
const Param optionalDescription{"description", ParamType::Text, false, checkDescription};

UnitChanges changesOf(const Call& call) {
    // Carries over the parameters the request has and leaves the others unset, so a member left
    // empty means that no change was asked for. All four update routes share this function, and
    // each route's parameter list decides which of the three members it offers.
    UnitChanges changes;
    if (auto description = call.optionalText("description")) changes.description = std::string(*description);
    if (auto alias = call.optionalText("aliasName")) changes.aliasName = std::string(*alias);
    changes.ttlDays = call.integer("ttlDays");
    return changes;
}

// A unit read by code, shown as {"unitCode": ..., member: its value}.
template <class Member>
Reply unitMember(Store& store, const Call& call, std::string_view member, Member value) {
    // value picks the member to show, so a new single-member route needs only a lambda in the
    // table. A unit that cannot be read takes the store's error through answer, and value is not
    // called.
    return answer(store.unit(call.scope(), call.text("unitCode")), [&](const Unit& unit) {
        return Json{{"unitCode", unit.code}, {std::string(member), value(unit)}};
    });
}

// A project's units as one map from a unit member to another.
template <class Key, class Value>
Reply unitMap(Store& store, const Call& call, std::string_view member, Key key, Value value) {
    // The empty name filter and default PageRequest ask for the project's units without narrowing
    // them by name.
    return answer(store.listUnits(call.scope(), call.text("projectCode"), "", PageRequest{}),
                  [&](const Listing<Unit>& listing) {
                      Json map = Json::object();
                      // Units with equal keys share one entry, and the one later in the listing
                      // wins, so key should be a member that differs between a project's units.
                      for (const auto& unit : listing.items) map[key(unit)] = value(unit);
                      return Json{{"projectCode", call.text("projectCode")}, {std::string(member), std::move(map)}};
                  });
}

Reply createUnit(Store& store, const Call& call) {
    // Tags are optional, and anything other than an object is replaced by an empty one, so the
    // store is handed an object in either case.
    Json tags = call.value("tags").is_object() ? call.value("tags") : Json::object();
    return answer(store.createUnit(call.scope(), call.text("projectCode"), call.text("unitName"),
                                   call.integer("ttlDays").value_or(defaultTtlDays), call.text("description"), tags),
                  unitView);
}

Reply updateUnit(Store& store, const Call& call) {
    // Only the update route declares projectCode. Renaming and changing the TTL or the note name
    // the unit alone, so the store has to accept an update that comes without a project.
    return answer(store.updateUnit(call.scope(), call.text("projectCode"), call.text("unitCode"), changesOf(call)),
                  unitView);
}

Reply deleteUnit(Store& store, const Call& call) {
    // The result is kept in a variable because it is needed twice: to see whether the deletion
    // succeeded, then to build the reply. The file cleanup has to follow the deletion, as files
    // become orphans only once their tasks are gone, and it has to come before the result is moved
    // into answer.
    auto deleted = store.deleteUnit(call.scope(), call.text("projectCode"), call.text("unitCode"));
    // The unit's download tasks went with it; their files go now.
    if (deleted && call.downloads) call.downloads->removeOrphanFiles();
    return answer(std::move(deleted),
                  [](const Unit& unit) { return Json{{"unitCode", unit.code}, {"projectCode", unit.projectCode}}; });
}

Reply listUnits(Store& store, const Call& call) {
    return answer(store.listUnits(call.scope(), call.text("projectCode"), call.text("unitName"), PageRequest{}),
                  [](const Listing<Unit>& listing) { return listingView(listing, unitView); });
}

Reply pageUnits(Store& store, const Call& call) {
    // Both numbers may be absent: a bare request gets page 1 with 10 units, and pageNum 3 alone
    // gets the third page of 10. &page below hands the values actually used to the view.
    PageRequest page{call.integer("pageNum").value_or(1), call.integer("pageSize").value_or(defaultPageSize)};
    return answer(store.listUnits(call.scope(), call.text("projectCode"), call.text("unitName"), page),
                  [&](const Listing<Unit>& listing) { return listingView(listing, unitView, &page); });
}

Reply countUnits(Store& store, const Call& call) {
    // Asks for a page of one unit because only the total is needed, and the total does not depend
    // on the page size: for 37 units the listing carries one item and a total of 37.
    return answer(store.listUnits(call.scope(), call.text("projectCode"), "", PageRequest{1, 1}),
                  [&](const Listing<Unit>& listing) {
                      return Json{{"projectCode", call.text("projectCode")}, {"count", listing.total}};
                  });
}

Reply getUnit(Store& store, const Call& call) {
    return answer(store.unit(call.scope(), call.text("unitCode")), unitView);
}

Reply checkUnitExist(Store& store, const Call& call) {
    // The request names no project, so units of several projects may share the name, and the reply
    // lists all their codes. Finding none is a success with exists false and an empty list.
    return answer(store.unitsNamed(call.scope(), call.text("unitName")), [](const std::vector<Unit>& units) {
        Json codes = Json::array();
        for (const auto& unit : units) codes.push_back(unit.code);
        return Json{{"exists", !units.empty()}, {"unitCodes", std::move(codes)}};
    });
}

// The syslog listeners that store in the caller's tenant and region, with their counts.
Json listenersOf(const Call& call) {
    Json listeners = Json::array();
    // Without a source, or with an empty function behind the pointer, the reply shows an empty
    // list and not an error.
    if (!call.intake || !*call.intake) return listeners;
    auto scope = call.scope();
    for (auto& status : (*call.intake)()) {
        // The source reports listeners of any tenant, so both tenant and region must match;
        // dropping either test would show a caller the counts of others.
        if (status.tenant == scope.tenant && status.region == scope.region) listeners.push_back(std::move(status.view));
    }
    return listeners;
}

// /v1/local/listWork, a path of this server only: the work that deleting units and changing
// indexes left to the background, until it is done; and what the syslog listeners counted.
Reply listWork(Store& store, const Call& call) {
    return answer(store.pendingWork(call.scope()), [&call](const std::vector<WorkItem>& items) {
        Json work = Json::array();
        for (const auto& item : items) {
            Json view = {{"kind", item.kind}, {"unitCode", item.unitCode}};
            // fieldName appears only for work on a single field, so clients must not expect it in
            // each item.
            if (!item.fieldName.empty()) view["fieldName"] = item.fieldName;
            view["recordsDone"] = item.recordsDone;
            view["createdAt"] = item.createdAt;
            work.push_back(std::move(view));
        }
        // The members of a braced list are evaluated from left to right, so total reads the size
        // before work is moved away. With the two swapped, total would be 0.
        return Json{{"total", work.size()}, {"work", std::move(work)}, {"syslog", listenersOf(call)}};
    });
}

}  // namespace

std::vector<Route> unitRoutes() {
    const Param aliasName{"aliasName", ParamType::Text, true, checkAliasName};
    const Param description{"description", ParamType::Text, true, checkDescription};
    // Routes that share a handler differ in their parameter lists: updateUnit serves four of them,
    // with ttlDays, aliasName or description required where the route exists to change just that
    // member.
    return {
        {"POST", "/v1/unit/create",
         {projectCode, {"unitName", ParamType::Text, true, checkName}, optionalTtl, optionalDescription,
          {"tags", ParamType::TagMap, false, checkTags}},
         createUnit},
        {"POST", "/v1/unit/update", {projectCode, unitCode, optionalTtl, optionalDescription}, updateUnit},
        {"POST", "/v1/unit/delete", {projectCode, unitCode}, deleteUnit},
        {"POST", "/v1/unit/renameLogUnit", {unitCode, aliasName}, updateUnit},
        {"POST", "/v1/unit/updateTtl", {unitCode, {"ttlDays", ParamType::Integer, true, checkTtlDays}}, updateUnit},
        {"POST", "/v1/unit/updateLogUnitNote", {unitCode, description}, updateUnit},
        {"GET", "/v1/unit/list", {projectCode, unitNameFilter}, listUnits},
        {"GET", "/v1/unit/page",
         {projectCode, unitNameFilter, {"pageNum", ParamType::Integer, false, checkPageNumber},
          {"pageSize", ParamType::Integer, false, checkPageSize}},
         pageUnits},
        {"GET", "/v1/unit/count", {projectCode}, countUnits},
        {"GET", "/v1/unit/get", {unitCode}, getUnit},
        {"GET", "/v1/unit/getLogUnitTags", {unitCode},
         [](Store& s, const Call& c) { return unitMember(s, c, "tags", [](const Unit& u) { return u.tags; }); }},
        {"GET", "/v1/unit/getLogUnitNote", {unitCode},
         [](Store& s, const Call& c) { return unitMember(s, c, "note", [](const Unit& u) { return u.description; }); }},
        {"GET", "/v1/unit/getLogUnitOriginName", {unitCode},
         [](Store& s, const Call& c) { return unitMember(s, c, "unitName", [](const Unit& u) { return u.name; }); }},
        {"GET", "/v1/unit/getLogUnitAliasName", {unitCode},
         [](Store& s, const Call& c) { return unitMember(s, c, "aliasName", [](const Unit& u) { return u.aliasName; }); }},
        {"GET", "/v1/unit/getLogUnitTtlDays", {unitCode},
         [](Store& s, const Call& c) { return unitMember(s, c, "ttlDays", [](const Unit& u) { return u.ttlDays; }); }},
        {"GET", "/v1/unit/queryLogUnitAliasNames", {projectCode},
         [](Store& s, const Call& c) {
             // Keyed by the unit's name, whereas queryLogUnitOriginNames below is keyed by its
             // code.
             return unitMap(s, c, "aliasNames", [](const Unit& u) { return u.name; },
                            [](const Unit& u) { return u.aliasName; });
         }},
        {"GET", "/v1/unit/queryLogUnitOriginNames", {projectCode},
         [](Store& s, const Call& c) {
             return unitMap(s, c, "originNames", [](const Unit& u) { return u.code; },
                            [](const Unit& u) { return u.name; });
         }},
        {"GET", "/v1/unit/checkLogUnitExist", {{"unitName", ParamType::Text, true, checkCode}}, checkUnitExist},
        {"GET", "/v1/local/listWork", {}, listWork},
    };
}

}  // namespace local
