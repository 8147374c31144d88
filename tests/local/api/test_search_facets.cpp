// The summary of a search (/v1/local/summarizeLogs) and the console's files: every count the
// summary gives is checked against what getLogs finds for the same range and query, so that the
// histogram and the field panel can never disagree with the records the console lists.

#include <map>
#include <regex>
#include <set>

#include "local/api/console_assets.h"
#include "local/core/memory_account.h"
#include "local/search/search_facets.h"
#include "local/logs_fixture.h"

namespace local::testing {
namespace {

// The fixture records, a few more with repeated values (so that top values have ties and ranks),
// and a record of another unit that no summary of this one may count.
const std::string extraRecords = R"({"time":1714560007,"n":7,"level":"info","status":200,"path":"/api/orders","latency":20})" "\n"
                                 R"({"time":1714560008,"n":8,"level":"info","status":200,"path":"/api/users","msg":"reset"})" "\n"
                                 R"({"time":1714560011.999,"n":9,"level":"warn","status":404,"path":"/api/orders"})" "\n";

// Query shapes: terms, phrases, prefixes, field equalities and ranges, NOT, AND, OR and groups.
const char* const summaryQueries[] = {
    "",
    "reset",
    "\"connection reset\"",
    "conn*",
    "status:500",
    "status>=404",
    "latency<100",
    "path:/api*",
    "path:*",
    "http.method:POST",
    "level:info reset",
    "reset OR status:404",
    "NOT status:200",
    "NOT reset",
    "(timeout OR disk) AND NOT status:504",
    "NOT (reset OR level:info) latency>50",
    "latency>5000",
    "nothingmatches",
};

class SummaryTest : public LogsFixture {
protected:
    static constexpr std::int64_t rangeStart = baseTime;
    static constexpr std::int64_t rangeEnd = baseTime + 12;

    Answer summarize(const UnitCodes& codes, const Json& extra = Json::object()) {
        Json body = {{"projectCode", codes.project}, {"unitCode", codes.unit}, {"startTime", rangeStart},
                     {"endTime", rangeEnd}};
        for (const auto& [key, value] : extra.items()) body[key] = value;
        return client().post("/v1/local/summarizeLogs", body);
    }

    // How many records getLogs finds for a query in [from, to).
    int found(const UnitCodes& codes, const std::string& query, std::int64_t from, std::int64_t to) {
        auto page = search(codes, {{"query", query}, {"startTime", from}, {"endTime", to}, {"limit", 1000}});
        EXPECT_EQ(page.status, 200) << query << ": " << page.envelope.dump();
        return page.data().value("count", -1);
    }

    // A field condition in the query language: a JSON number reads as a number, and a JSON text as
    // a quoted value.
    static std::string condition(const std::string& field, const Json& value) { return field + ":" + value.dump(); }

    // The query narrowed by a condition.
    static std::string narrowed(const char* query, const std::string& condition) {
        return *query ? "(" + std::string(query) + ") AND " + condition : condition;
    }
};

TEST_F(SummaryTest, CountsWhatTheSearchFindsForEveryQueryShape) {
    auto codes = makeSampleUnit();
    auto other = makeSampleUnit("other");
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords) + extraRecords).status, 200);

    // Run while the unit holds every record, then most, then a few: a term's records come from the
    // full text with or without the unit's token, and are kept by the unit's key lists or not.
    for (const char* holding : {"every record", "most records", "a few records"}) {
        SCOPED_TRACE(holding);
        if (std::string(holding) == "most records") {
            ASSERT_EQ(ingest(other.unit, sampleRecords[0]).status, 200);
        }
        if (std::string(holding) == "a few records") {
            const std::string lines = joined(sampleRecords) + extraRecords;
            ASSERT_EQ(ingest(other.unit, lines + lines).status, 200);
        }
        for (const char* query : summaryQueries) {
            SCOPED_TRACE(query);
            auto summary = summarize(codes, {{"query", query}, {"buckets", 6}});
            ASSERT_EQ(summary.status, 200) << summary.envelope.dump();
            const Json data = summary.data();
            EXPECT_EQ(data["total"], found(codes, query, rangeStart, rangeEnd));
            EXPECT_EQ(data["bucketSeconds"], 2);
            ASSERT_EQ(data["buckets"].size(), 6u);
            std::int64_t summed = 0;
            for (const auto& bucket : data["buckets"]) {
                const std::int64_t start = bucket["start"];
                EXPECT_EQ(bucket["count"], found(codes, query, start, start + 2)) << "bucket at " << start;
                summed += bucket["count"].get<std::int64_t>();
            }
            EXPECT_EQ(summed, data["total"]);

            // Each top value's count is what the query narrowed to that value finds.
            ASSERT_EQ(data["fields"].size(), 5u);
            for (const auto& field : data["fields"]) {
                std::int64_t inTop = 0;
                const std::string name = field["fieldName"];
                for (const auto& entry : field["top"]) {
                    const std::string withValue = narrowed(query, condition(name, entry["value"]));
                    EXPECT_EQ(entry["count"], found(codes, withValue, rangeStart, rangeEnd)) << withValue;
                    inTop += entry["count"].get<std::int64_t>();
                }
                // "field:*" finds the records that hold a text field.
                if (field["dataType"] == "text") {
                    EXPECT_EQ(field["records"], found(codes, narrowed(query, name + ":*"), rangeStart, rangeEnd))
                        << name;
                }
                // Fewer distinct values than the top holds: the top is all of them.
                if (field["distinct"].get<std::int64_t>() <= 5) {
                    EXPECT_EQ(inTop, field["records"]) << name;
                }
            }
        }
    }
}

// The field panel as plain data, to compare two of them.
Json panelOf(const LogFacets& facets) {
    Json panel = Json::array();
    for (const auto& field : facets.fields) {
        Json top = Json::array();
        for (const auto& entry : field.top) top.push_back({entry.value, entry.count});
        panel.push_back({field.fieldName, field.dataType, field.records, field.distinct, top});
    }
    return panel;
}

TEST_F(SummaryTest, TheFieldPanelCountsAlikeFromTheRecordsAndFromTheValueLists) {
    auto codes = makeSampleUnit();
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords) + extraRecords).status, 200);
    // Values the indexing does not count: a number in a text field, a text in a double field,
    // members below a field's path, and a member twice.
    ASSERT_EQ(ingest(codes.unit, R"({"time":1714560009,"n":10,"level":5,"status":"200","path":{"x":"/a"}})" "\n"
                                 R"({"time":1714560010,"n":11,"http":{"method":"GET"},"level":"info","level":"warn"})" "\n")
                  .status,
              200);
    for (const char* query : summaryQueries) {
        SCOPED_TRACE(query);
        auto parsed = *parseQuery(query);
        Json panels[2];
        for (std::size_t readAsRecords : {0, 1000}) {
            FacetSearch request{rangeStart, rangeEnd, parsed ? &*parsed : nullptr, 6, 3, readAsRecords};
            auto summed = summarizeLogs(*db, {"tenant-a", "r1"}, codes.project, codes.unit, request);
            ASSERT_TRUE(summed.ok()) << summed.error().message;
            panels[readAsRecords ? 1 : 0] = panelOf(*summed);
        }
        EXPECT_EQ(panels[0], panels[1]);
        EXPECT_EQ(panels[0].size(), 5u);
    }
}

// Records two hours apart make a list each, so that every value has many lists before, within and
// after the middle of the time they cover: the scan of the lists seeks past those outside as soon
// as it may, never, or at once, and counts alike each way, as the records themselves do.
TEST_F(SummaryTest, ValuesWithManyListsOutsideTheRangeCountAlikeWhereverTheScanSeeks) {
    auto codes = makeSampleUnit();
    const char* const levels[] = {"info", "warn", "error"};
    std::string lines;
    for (int at = 0; at < 90; ++at) {
        lines += Json{{"time", baseTime + at * 7200}, {"level", levels[at % 3]}, {"status", 200 + 100 * (at % 4)},
                      {"path", "/p" + std::to_string(at % 5)}, {"latency", at % 7}}
                     .dump() +
                 "\n";
    }
    ASSERT_EQ(ingest(codes.unit, lines).status, 200);
    for (const char* query : {"", "status>=300", "NOT level:info"}) {
        SCOPED_TRACE(query);
        auto parsed = *parseQuery(query);
        auto panelWith = [&](std::size_t readAsRecords, std::size_t listsBeforeSeek) {
            FacetSearch request{baseTime + 30 * 7200, baseTime + 60 * 7200, parsed ? &*parsed : nullptr, 6, 10,
                                readAsRecords, defaultRareTermRecords, listsBeforeSeek};
            auto summed = summarizeLogs(*db, {"tenant-a", "r1"}, codes.project, codes.unit, request);
            EXPECT_TRUE(summed.ok()) << summed.error().message;
            return summed ? panelOf(*summed) : Json();
        };
        const Json fromRecords = panelWith(1000, 0);
        for (std::size_t listsBeforeSeek : {0, 1, 1000}) {
            EXPECT_EQ(panelWith(0, listsBeforeSeek), fromRecords) << listsBeforeSeek;
        }
    }
    // Without a query, each field counts the 30 records of the range.
    FacetSearch everything{baseTime + 30 * 7200, baseTime + 60 * 7200, nullptr, 6, 10, 0, defaultRareTermRecords, 0};
    auto summed = summarizeLogs(*db, {"tenant-a", "r1"}, codes.project, codes.unit, everything);
    ASSERT_TRUE(summed.ok()) << summed.error().message;
    for (const auto& field : summed->fields) {
        EXPECT_EQ(field.records, field.fieldName == "http.method" ? 0 : 30) << field.fieldName;
    }
}

TEST_F(SummaryTest, ATermCountsAlikeWithAndWithoutTheUnitsTokenInTheFullText) {
    auto codes = makeSampleUnit();
    auto other = makeSampleUnit("other");
    // The other unit's records hold the same words; this unit holds most records.
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords) + extraRecords).status, 200);
    ASSERT_EQ(ingest(other.unit, joined(sampleRecords)).status, 200);
    for (const char* query : summaryQueries) {
        SCOPED_TRACE(query);
        auto parsed = *parseQuery(query);
        Json summaries[2];
        // Every term rare (found with the unit's token), and none (kept by the unit's key lists).
        for (std::size_t rare : {std::size_t{1000}, std::size_t{0}}) {
            FacetSearch request{rangeStart, rangeEnd, parsed ? &*parsed : nullptr, 6, 3};
            request.rareTermRecords = rare;
            auto summed = summarizeLogs(*db, {"tenant-a", "r1"}, codes.project, codes.unit, request);
            ASSERT_TRUE(summed.ok()) << summed.error().message;
            Json buckets = Json::array();
            for (const auto& bucket : summed->buckets) buckets.push_back(bucket.count);
            summaries[rare ? 0 : 1] = {summed->total, buckets, panelOf(*summed)};
        }
        EXPECT_EQ(summaries[0], summaries[1]);
        EXPECT_EQ(summaries[0][0], found(codes, query, rangeStart, rangeEnd));
    }
}

TEST_F(SummaryTest, RanksTopValuesByCountThenByValueAndCutsThemToTheLimit) {
    auto codes = makeSampleUnit();
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords) + extraRecords).status, 200);
    auto summary = summarize(codes, {{"topValues", 2}});
    ASSERT_EQ(summary.status, 200) << summary.envelope.dump();
    const Json data = summary.data();
    std::map<std::string, Json> fields;
    for (const auto& field : data["fields"]) fields[field["fieldName"]] = field;
    // status: 200 three times, 404 twice, 500 and 504 once (record 4's "500" is a text).
    EXPECT_EQ(fields["status"]["top"], Json::parse(R"([{"value":200.0,"count":3},{"value":404.0,"count":2}])"));
    EXPECT_EQ(fields["status"]["records"], 7);
    EXPECT_EQ(fields["status"]["distinct"], 4);
    // level: info four times; error and warn twice each, in value order.
    EXPECT_EQ(fields["level"]["top"], Json::parse(R"([{"value":"info","count":4},{"value":"error","count":2}])"));
    EXPECT_EQ(fields["http.method"]["top"],
              Json::parse(R"([{"value":"GET","count":1},{"value":"POST","count":1}])"));
    EXPECT_EQ(fields["path"]["distinct"], 5);
}

TEST_F(SummaryTest, BucketsHaveRoundWidthsCoveringTheRange) {
    struct Case {
        std::int64_t span, buckets, width;
    };
    const Case cases[] = {
        {900, 60, 15},          // 15 minutes: 60 buckets of 15 s
        {3600, 60, 60},         // an hour: 60 of a minute
        {86400, 60, 1800},      // a day: 48 of half an hour
        {604800, 60, 10800},    // 7 days: 56 of 3 hours
        {1, 60, 1},
        {7, 3, 5},
        {365 * 86400, 60, 7 * 86400},  // past the round widths: whole days
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bucketSecondsFor(c.span, c.buckets), c.width) << c.span << " / " << c.buckets;
    }

    auto codes = makeSampleUnit();
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords)).status, 200);
    // A last bucket cut short by the range's end still counts what lies in it.
    auto summary = summarize(codes, {{"startTime", baseTime}, {"endTime", baseTime + 7}, {"buckets", 3}});
    ASSERT_EQ(summary.status, 200) << summary.envelope.dump();
    EXPECT_EQ(summary.data()["bucketSeconds"], 5);
    EXPECT_EQ(summary.data()["buckets"],
              Json::parse(R"([{"start":1714560000,"count":4},{"start":1714560005,"count":2}])"));
}

TEST_F(SummaryTest, RefusesWhatASearchRefusesAndItsOwnBadParameters) {
    auto codes = makeSampleUnit();
    auto plain = makeUnit("plain", false, Json::array());
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords)).status, 200);

    auto unindexed = summarize(codes, {{"query", "reset AND color:red"}});
    EXPECT_EQ(unindexed.status, 400);
    EXPECT_EQ(unindexed.code(), "FieldNotIndexed");
    EXPECT_EQ(unindexed.data()["position"], 11);
    EXPECT_EQ(summarize(codes, {{"query", "(reset"}}).code(), "QuerySyntaxError");
    EXPECT_EQ(summarize(plain, {{"query", "reset"}}).code(), "FullTextIndexOff");
    EXPECT_EQ(summarize(codes, {{"query", "path>3"}}).code(), "QueryTypeMismatch");

    const Json bad[] = {
        {{"buckets", 0}},
        {{"buckets", 1001}},
        {{"topValues", 0}},
        {{"topValues", 101}},
        {{"startTime", baseTime + 5}, {"endTime", baseTime + 5}},
        {{"startTime", -1}},
        {{"endTime", "tomorrow"}},
    };
    for (const auto& extra : bad) {
        auto refused = summarize(codes, extra);
        EXPECT_EQ(refused.status, 400) << extra.dump();
        EXPECT_EQ(refused.code(), "InvalidParameter") << extra.dump() << ": " << refused.envelope.dump();
    }
    EXPECT_EQ(summarize({codes.project, "unit-000000000000"}).code(), "UnitNotFound");
    EXPECT_EQ(summarize({plain.project, codes.unit}).code(), "UnitNotFound");

    // Another tenant does not see the unit; a call without a signature gets the 401 of any other.
    Json body = {{"projectCode", codes.project}, {"unitCode", codes.unit}, {"startTime", baseTime},
                 {"endTime", baseTime + 60}};
    EXPECT_EQ(client("AK2").post("/v1/local/summarizeLogs", body).status, 404);
    httplib::Client unsigned_("127.0.0.1", server->port());
    auto bare = unsigned_.Post("/v1/local/summarizeLogs", body.dump(), "application/json");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 401);
    EXPECT_EQ(Json::parse(bare->body)["code"], "MissingAuthentication");
}

TEST_F(SummaryTest, AUnitWithoutIndexIsCountedWithoutAFieldPanel) {
    auto plain = makeUnit("plain", false, Json::array());
    ASSERT_EQ(ingest(plain.unit, joined(sampleRecords)).status, 200);
    auto summary = summarize(plain);
    ASSERT_EQ(summary.status, 200) << summary.envelope.dump();
    EXPECT_EQ(summary.data()["total"], 6);
    EXPECT_EQ(summary.data()["fields"], Json::array());
}

TEST_F(SummaryTest, CountsTheRecordsOfEachUnitAsTheyArrive) {
    auto first = makeSampleUnit();
    auto c = client();
    auto second = c.post("/v1/unit/create", {{"projectCode", first.project}, {"unitName", "second"}})
                      .data()
                      .value("unitCode", "");
    ASSERT_FALSE(second.empty());
    ASSERT_EQ(ingest(first.unit, joined(sampleRecords)).status, 200);
    ASSERT_EQ(ingest(second, extraRecords).status, 200);
    // A refused batch stores nothing, and counts nothing.
    ASSERT_EQ(ingest(first.unit, extraRecords + "not a record\n").status, 400);
    auto counted = c.get("/v1/local/countUnitRecords", {{"projectCode", first.project}});
    ASSERT_EQ(counted.status, 200) << counted.envelope.dump();
    EXPECT_EQ(counted.data(), Json({{"projectCode", first.project},
                                    {"units", {{{"unitCode", first.unit}, {"records", 6}},
                                               {{"unitCode", second}, {"records", 3}}}}}));
    EXPECT_EQ(found(first, "", 0, baseTime + 86400), 6);

    auto unknown = c.get("/v1/local/countUnitRecords", {{"projectCode", "project-000000000000"}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.envelope["code"], "ProjectNotFound");
}

// Stops every statement at once, as a spent time budget does.
class AlwaysLate : public Interruption {
public:
    ravix::Expected<void, Failure> check() override {
        return busy("SearchTimeout", "the search ran past its time limit");
    }
};

TEST_F(SummaryTest, StopsWhenItsTimeIsUp) {
    auto codes = makeSampleUnit();
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords)).status, 200);
    AlwaysLate late;
    for (const char* query : {"", "NOT reset", "status>=200"}) {
        auto parsed = *parseQuery(query);
        FacetSearch facets{baseTime, baseTime + 60, parsed ? &*parsed : nullptr, 60, 5};
        auto summed = summarizeLogs(*db, {"tenant-a", "r1"}, codes.project, codes.unit, facets, &late);
        ASSERT_FALSE(summed.ok()) << query;
        EXPECT_EQ(summed.error().code, "SearchTimeout") << query;
    }
}

// A summary within limits of memory set for the test, and those of the server again after it.
class SummaryMemoryTest : public SummaryTest {
protected:
    void TearDown() override {
        MemoryBudget::searches().setLimits(defaultSearchMemoryLimit, defaultSearchMemoryTotal);
        SummaryTest::TearDown();
    }
};

TEST_F(SummaryMemoryTest, ASummaryPastItsMemoryIsRefusedNamingTheLimitAndOthersStillAnswer) {
    auto codes = makeSampleUnit();
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords) + extraRecords).status, 200);
    // The database's own work counts too: a prefix term's lists are merged in SQLite's memory, and
    // its "out of memory" is told as the limit.
    MemoryBudget::searches().setLimits(16 << 10, 1 << 20);
    for (const char* query : {"conn*", "NOT reset", ""}) {
        auto summary = summarize(codes, {{"query", query}});
        EXPECT_EQ(summary.status, 503) << query << ": " << summary.envelope.dump();
        EXPECT_EQ(summary.envelope["code"], "SearchMemoryLimit") << query;
    }
    // A search is held to the same limit (one that no statement keeps within).
    MemoryBudget::searches().setLimits(1 << 10, 1 << 20);
    auto page = search(codes, {{"query", "conn*"}});
    EXPECT_EQ(page.status, 503) << page.envelope.dump();
    EXPECT_EQ(page.envelope["code"], "SearchMemoryLimit");

    // Memory that other requests hold leaves this one none.
    MemoryBudget::searches().setLimits(1 << 20, 2 << 20);
    MemoryAccount others;
    others.force(2 << 20);
    auto busy = summarize(codes, {{"query", "conn*"}});
    EXPECT_EQ(busy.status, 503) << busy.envelope.dump();
    EXPECT_EQ(busy.envelope["code"], "SearchMemoryBusy");

    others.give(2 << 20);
    auto answered = summarize(codes, {{"query", "conn*"}});
    ASSERT_EQ(answered.status, 200) << answered.envelope.dump();
    EXPECT_EQ(answered.data()["total"], found(codes, "conn*", rangeStart, rangeEnd));
    EXPECT_EQ(MemoryBudget::searches().held(), 0u) << "every request gave back what it held";
}

// ---- the console's files ----------------------------------------------------------------------

class ConsoleFilesTest : public ServiceFixture {};

TEST_F(ConsoleFilesTest, ServesEveryFileFromMemoryWithItsSecurityHeaders) {
    httplib::Client browser("127.0.0.1", server->port());
    std::set<std::string> seen;
    for (const auto& file : consoleFiles()) {
        auto got = browser.Get(std::string(file.path));
        ASSERT_TRUE(got) << file.path;
        EXPECT_EQ(got->status, 200) << file.path;
        EXPECT_EQ(got->body, file.bytes) << file.path;
        EXPECT_EQ(got->get_header_value("Content-Type"), file.contentType) << file.path;
        EXPECT_EQ(got->get_header_value("X-Content-Type-Options"), "nosniff") << file.path;
        EXPECT_EQ(got->get_header_value("Referrer-Policy"), "no-referrer") << file.path;
        const std::string policy = got->get_header_value("Content-Security-Policy");
        EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos) << policy;
        seen.insert(std::string(file.path));
    }
    // The page is the console's address, with or without the slash.
    for (const char* path : {"/console", "/console/"}) {
        auto page = browser.Get(path);
        ASSERT_TRUE(page) << path;
        EXPECT_EQ(page->status, 200) << path;
        EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
        // Every file the page names is one the server holds.
        for (std::size_t at = page->body.find("/console/"); at != std::string::npos;
             at = page->body.find("/console/", at + 1)) {
            std::string named = page->body.substr(at, page->body.find('"', at) - at);
            EXPECT_TRUE(seen.count(named)) << named;
        }
        // No inline script for the policy to refuse: every script is a file of the console.
        EXPECT_EQ(page->body.find("<script>"), std::string::npos);
    }
    // Every module a script imports is a file the server holds: the page is ES modules that import
    // one another by relative name, so a file left out of the embedded list breaks it.
    const std::regex imported(R"re(from "\./([A-Za-z0-9_-]+\.js)")re");
    std::size_t imports = 0;
    for (const auto& file : consoleFiles()) {
        if (file.contentType.find("javascript") == std::string_view::npos) continue;
        const std::string text(file.bytes);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), imported); it != std::sregex_iterator(); ++it) {
            EXPECT_TRUE(seen.count("/console/" + (*it)[1].str())) << file.path << " imports " << (*it)[1];
            ++imports;
        }
    }
    EXPECT_GT(imports, 10u) << "the modules import one another";
    auto head = browser.Head("/console/main.js");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());

    auto missing = browser.Get("/console/secret.txt");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(Json::parse(missing->body)["code"], "NotFound");
    auto posted = browser.Post("/console/", "x", "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 405);
    EXPECT_EQ(posted->get_header_value("Allow"), "GET");
    // Paths that only begin alike are the API's, not the console's.
    auto lookalike = browser.Get("/consoles");
    ASSERT_TRUE(lookalike);
    EXPECT_EQ(lookalike->status, 404);
    EXPECT_EQ(lookalike->get_header_value("Content-Security-Policy"), "");
}

}  // namespace
}  // namespace local::testing
