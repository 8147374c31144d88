// Paths of this server only, for the console: /v1/local/summarizeLogs, what a search of a unit
// matches, as counts per time bucket and the most frequent values of each indexed field (the
// histogram and field panel), /v1/local/countUnitRecords, the records each unit of a project
// holds (the list of units), and /v1/local/getLogsAround, the records just before and after one.

#include "local/api/checks.h"
#include "local/api/routes.h"
#include "local/search/search.h"
#include "local/search/search_around.h"
#include "local/search/search_facets.h"
#include "local/api/views.h"

namespace local {

namespace {

// Each route here pairs a parameter table with a handler, and the handler turns call values into a
// search or count and its result into JSON. The check functions give an empty status for an
// accepted value and otherwise the text of the refusal. The two searches run on the database of
// the call's searcher, while the unit counts come from the store. Every handler ends in answer(),
// whose callback builds the reply from the result and repeats the project code. Rules that span
// two parameters, and the parsing of the query, sit in the handlers because a check sees one value
// only.
ravix::Status checkBuckets(const Json& value) {
    auto buckets = value.get<std::int64_t>();
    if (buckets >= 1 && buckets <= maxHistogramBuckets) return {};
    return "must be from 1 to " + std::to_string(maxHistogramBuckets) + ", got " + std::to_string(buckets);
}

// Both ends are accepted, so 1 passes and 0 is refused with its value quoted in the text. Reading
// the value as an integer relies on the route table declaring topValues as ParamType::Integer.
ravix::Status checkTopValues(const Json& value) {
    auto top = value.get<std::int64_t>();
    if (top >= 1 && top <= maxTopValues) return {};
    return "must be from 1 to " + std::to_string(maxTopValues) + ", got " + std::to_string(top);
}

// The bound holds for one side: a size of 10 asks for up to 10 records before and 10 after,
// besides the record itself.
ravix::Status checkAroundSize(const Json& value) {
    auto size = value.get<std::int64_t>();
    if (size >= 1 && size <= maxRecordsAround) return {};
    return "must be from 1 to " + std::to_string(maxRecordsAround) + " (records on each side), got " +
           std::to_string(size);
}

Json bucketsView(const std::vector<HistogramBucket>& buckets) {
    Json out = Json::array();
    // A braced list of pairs that each begin with a string becomes a JSON object, so every bucket
    // is an object with "start" and "count", in the order given. Starting from Json::array() makes
    // no buckets read as [] and not null.
    for (const auto& bucket : buckets) out.push_back({{"start", bucket.start}, {"count", bucket.count}});
    return out;
}

Json fieldsView(const std::vector<FieldSummary>& fields) {
    Json out = Json::array();
    for (const auto& field : fields) {
        Json top = Json::array();
        for (const auto& value : field.top) top.push_back({{"value", value.value}, {"count", value.count}});
        Json view = {{"fieldName", field.fieldName},
                     {"dataType", field.dataType},
                     {"records", field.records},
                     {"distinct", field.distinct},
                     {"top", std::move(top)}};
        // Present only when true; a reader must take a missing "indexing" as false.
        if (field.indexing) view["indexing"] = true;
        out.push_back(std::move(view));
    }
    return out;
}

Reply summarize(Store&, const Call& call) {
    FacetSearch search;
    // Dereferenced without a test because the route table marks both times as required; making
    // either optional there calls for a default here.
    search.startTime = *call.integer("startTime");
    search.endTime = *call.integer("endTime");
    if (auto checked = checkTimeOrder("startTime", search.startTime, "endTime", search.endTime); !checked) {
        return badParameter(checked.error());
    }
    // Omitted counts take their defaults here, so the search receives definite numbers whether or
    // not the client sent them.
    search.buckets = call.integer("buckets").value_or(defaultHistogramBuckets);
    search.topValues = call.integer("topValues").value_or(defaultTopValues);
    auto query = parseQueryParameter(call.text("query"));
    if (!query) return std::move(query.error());
    // Two layers: the outer result tells whether parsing succeeded, the inner one whether there is
    // a query at all. A null pointer stands for no query. The pointer aims into the local `query`,
    // which therefore has to stay alive until summarizeLogs returns.
    search.query = *query ? &**query : nullptr;
    auto summed = summarizeLogs(call.searcher->database(), call.scope(), call.text("projectCode"),
                                call.text("unitCode"), search, call.interruption);
    // The reply gives the bucket width the search settled on, not the number of buckets asked for.
    return answer(std::move(summed), [&](const LogFacets& facets) {
        return Json{{"projectCode", call.text("projectCode")},
                    {"unitCode", call.text("unitCode")},
                    {"startTime", search.startTime},
                    {"endTime", search.endTime},
                    {"query", call.text("query")},
                    {"total", facets.total},
                    {"bucketSeconds", facets.bucketSeconds},
                    {"buckets", bucketsView(facets.buckets)},
                    {"fields", fieldsView(facets.fields)}};
    });
}

Json recordsView(const std::vector<std::string>& records) {
    Json out = Json::array();
    // Stored records are JSON text and are parsed so that they nest as values, not as quoted
    // strings. The final false turns off exceptions: text that does not parse yields a discarded
    // value instead of ending the request with a throw.
    for (const auto& record : records) out.push_back(Json::parse(record, nullptr, false));
    return out;
}

Reply getLogsAround(Store&, const Call& call) {
    AroundSearch around;
    // The record to centre on is handed over as the client's text; the route table has no check
    // for it, so the search is what judges it.
    around.record = call.text("record");
    around.size = call.integer("size").value_or(defaultRecordsAround);
    auto found = readRecordsAround(call.searcher->database(), call.scope(), call.text("projectCode"),
                                   call.text("unitCode"), around, call.interruption);
    return answer(std::move(found), [&](const RecordsAround& records) {
        return Json{{"projectCode", call.text("projectCode")},
                    {"unitCode", call.text("unitCode")},
                    {"size", around.size},
                    {"before", recordsView(records.before)},
                    {"record", Json::parse(records.record, nullptr, false)},
                    {"after", recordsView(records.after)}};
    });
}

Reply countUnitRecords(Store& store, const Call& call) {
    // The only handler here that uses its Store argument; it needs neither a searcher nor an
    // interruption.
    return answer(store.unitRecordCounts(call.scope(), call.text("projectCode")),
                  [&](const std::vector<std::pair<std::string, std::int64_t>>& counts) {
                      Json units = Json::array();
                      for (const auto& [code, records] : counts) {
                          units.push_back({{"unitCode", code}, {"records", records}});
                      }
                      return Json{{"projectCode", call.text("projectCode")}, {"units", std::move(units)}};
                  });
}

}  // namespace

// In a parameter, the boolean says whether it is required and the optional last item is its value
// check. The two searching routes are marked Workload::Search; the count leaves body kind and
// workload to the defaults of Route.
std::vector<Route> consoleRoutes() {
    return {
        {"POST", "/v1/local/summarizeLogs",
         {{"buckets", ParamType::Integer, false, checkBuckets},
          {"endTime", ParamType::Integer, true, checkSeconds},
          {"projectCode", ParamType::Text, true, checkCode},
          {"query", ParamType::Text, false},
          {"startTime", ParamType::Integer, true, checkSeconds},
          {"topValues", ParamType::Integer, false, checkTopValues},
          {"unitCode", ParamType::Text, true, checkCode}},
         summarize, BodyKind::Parameters, Workload::Search},
        {"POST", "/v1/local/getLogsAround",
         {{"projectCode", ParamType::Text, true, checkCode},
          {"record", ParamType::Text, true},
          {"size", ParamType::Integer, false, checkAroundSize},
          {"unitCode", ParamType::Text, true, checkCode}},
         getLogsAround, BodyKind::Parameters, Workload::Search},
        {"GET", "/v1/local/countUnitRecords", {{"projectCode", ParamType::Text, true, checkCode}}, countUnitRecords},
    };
}

}  // namespace local
