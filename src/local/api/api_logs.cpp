// Log records: /v1/local/putLogs stores them (a path of this server only), /v1/content/getLogs
// searches them page by page.

#include <algorithm>

#include "local/api/checks.h"
#include "local/api/routes.h"
#include "local/search/search.h"
#include "local/storage/tokens.h"
#include "local/api/views.h"

namespace local {

namespace {

// A page holds at most this many records; a larger limit is cut to it.
constexpr std::int64_t maxSearchLimit = 1000;
constexpr std::int64_t defaultSearchLimit = 100;
constexpr std::string_view onlySearchType = "forward";

const Param unitCode{"unitCode", ParamType::Text, true, checkCode};

// What a cursor is bound to: the search it continues, whatever the page size.
std::string searchIdentity(std::string_view unit, const LogSearch& search) {
    // Dumping a JSON array quotes and escapes each part, so two different searches cannot run
    // together into the same text as they could if simply joined. A new search setting that
    // changes which records match, or their order, belongs in this list too, or a cursor could
    // continue a different search.
    Json identity = {unit, search.startTime, search.endTime, search.reverse,
                     search.query ? describeQuery(*search.query) : ""};
    return identity.dump();
}

Reply putLogs(Store& store, const Call& call) {
    return answer(store.ingest(call.scope(), call.text("unitCode"), call.body), [&](std::int64_t stored) {
        return Json{{"unitCode", call.text("unitCode")}, {"count", stored}};
    });
}

Reply getLogs(Store& store, const Call& call) {
    LogSearch search;
    // Both times can be dereferenced at once because the route declares them required.
    search.startTime = *call.integer("startTime");
    search.endTime = *call.integer("endTime");
    if (auto checked = checkTimeOrder("startTime", search.startTime, "endTime", search.endTime); !checked) {
        return badParameter(checked.error());
    }
    search.limit = call.integer("limit").value_or(defaultSearchLimit);
    if (search.limit < 1) return badParameter("limit must be at least 1, got " + std::to_string(search.limit));
    // A limit of 5000 becomes 1000, and the reply's limit member shows 1000; zero and negative
    // values were refused above, not raised.
    search.limit = std::min(search.limit, maxSearchLimit);
    search.reverse = call.boolean("reverse");
    auto searchType = call.optionalText("searchType").value_or(onlySearchType);
    if (searchType != onlySearchType) {
        return badParameter("searchType must be \"forward\" (pages follow the order that reverse sets), got \"" +
                            std::string(searchType) + "\"");
    }
    auto query = parseQueryParameter(call.text("query"));
    if (!query) return std::move(query.error());
    // This points into what query holds, so query has to stay alive until the identity is built
    // and the search is done.
    search.query = *query ? &**query : nullptr;

    auto secret = store.secret();
    if (!secret) return std::move(secret.error());
    const std::string unit(call.text("unitCode"));
    const std::string identity = searchIdentity(unit, search);
    // An empty cursor starts from the first page and leaves the snapshot and key at their
    // defaults. Otherwise both come from the cursor, so the search resumes after the last key
    // already returned, within the same snapshot.
    if (auto cursor = call.text("cursor"); !cursor.empty()) {
        auto state = readCursor(*secret, identity, cursor);
        if (!state) return invalid("InvalidCursor", state.error());
        search.snapshot = state->snapshot;
        search.afterKey = state->lastKey;
    }
    auto found = call.searcher->search(call.scope(), call.text("projectCode"), unit, search, call.interruption);
    return answer(std::move(found), [&](const LogPage& page) {
        Json logs = Json::array();
        // With exceptions turned off, a record that does not parse yields a discarded value
        // instead of throwing out of the reply.
        for (const auto& record : page.records) logs.push_back(Json::parse(record, nullptr, false));
        // The next cursor is made with the same identity that readCursor is given on the following
        // request. It is empty when the page has no last key, leaving the client nothing to
        // continue from.
        std::string next = page.lastKey ? makeCursor(*secret, identity, {page.snapshot, *page.lastKey}) : "";
        return Json{{"projectCode", call.text("projectCode")},
                    {"unitCode", unit},
                    {"startTime", search.startTime},
                    {"endTime", search.endTime},
                    {"reverse", search.reverse},
                    {"limit", search.limit},
                    {"count", page.records.size()},
                    {"logs", std::move(logs)},
                    {"cursor", std::move(next)}};
    });
}

}  // namespace

std::vector<Route> logRoutes() {
    // limit has no check attached because getLogs handles its range itself.
    return {
        {"POST", "/v1/local/putLogs", {unitCode}, putLogs, BodyKind::Lines, Workload::Adds},
        {"POST", "/v1/content/getLogs",
         {{"cursor", ParamType::Text, false},
          {"endTime", ParamType::Integer, true, checkSeconds},
          {"limit", ParamType::Integer, false},
          {"projectCode", ParamType::Text, true, checkCode},
          {"query", ParamType::Text, false},
          {"reverse", ParamType::Boolean, false},
          {"searchType", ParamType::Text, false},
          {"startTime", ParamType::Integer, true, checkSeconds},
          unitCode},
         getLogs, BodyKind::Parameters, Workload::Search},
    };
}

}  // namespace local
