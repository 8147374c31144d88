// Log ingestion and search over HTTP, in process: records kept whole, bad batches stored not at all,
// the query language against an index, pages that neither repeat nor skip while records arrive, and
// the refusals of bad search parameters.

#include <set>

#include "local/records/record.h"
#include "local/search/search.h"
#include "local/storage/background_work.h"
#include "local/logs_fixture.h"

namespace local::testing {
namespace {

// Ingestion and search, called in process through the front's handler: no socket between.
class LogsTest : public LogsFixture {
protected:
    LogsTest() { callsInProcess = true; }
    void expectEveryQueryCase(const UnitCodes& codes);
};

TEST_F(LogsTest, IngestionKeepsRecordsWholeAndRefusesABadBatchWhole) {
    auto codes = makeSampleUnit();
    // Blank lines and CRLF endings are fine.
    auto stored =
        ingest(codes.unit, sampleRecords[0] + "\r\n\n" + joined({sampleRecords.begin() + 1, sampleRecords.end()}));
    ASSERT_EQ(stored.status, 200) << stored.envelope.dump();
    EXPECT_EQ(stored.data()["count"], 6);

    auto all = search(codes);
    ASSERT_EQ(all.status, 200) << all.envelope.dump();
    ASSERT_EQ(all.data()["count"], 6);
    for (std::size_t i = 0; i < sampleRecords.size(); ++i) {
        EXPECT_EQ(all.data()["logs"][i], Json::parse(sampleRecords[i])) << i;
    }
    EXPECT_EQ(all.data()["cursor"], "");
    // The range includes its start and excludes its end; 10:40:06.500 lies inside [..06, ..07).
    EXPECT_EQ(numbers(search(codes, {{"startTime", baseTime + 2}, {"endTime", baseTime + 4}})),
              (std::vector<int>{2, 3}));
    EXPECT_EQ(numbers(search(codes, {{"startTime", baseTime + 6}, {"endTime", baseTime + 7}})), (std::vector<int>{6}));

    struct Bad {
        std::string line;
        const char* says;
    };
    const Bad bad[] = {
        {"not json", "not valid JSON"},
        {"[1,2]", "must be a JSON object"},
        {"42", "must be a JSON object"},
        {R"({"msg":"x"})", "no \"time\" member"},
        {R"({"time":-5})", "must not be negative"},
        // Half a second before 1970 is as negative as a whole one, in every form of time.
        {R"({"time":"1969-12-31T23:59:59.500Z"})", "must not be negative"},
        {R"({"time":"1970-01-01T00:59:59.999+01:00"})", "must not be negative"},
        {R"({"time":-0.5})", "must not be negative"},
        {R"({"time":-1e-3})", "must not be negative"},
        {R"({"time":1714560000000})", "looks like milliseconds"},
        {R"({"time":{"s":1}})", "a number of seconds or an RFC 3339 text"},
        {R"({"time":true})", "a number of seconds or an RFC 3339 text"},
        {R"({"time":"2024-02-30T00:00:00Z"})", "is not an RFC 3339"},
        {R"({"time":"2024-05-01 10:00:00"})", "is not an RFC 3339"},
        {R"({"time":1, "x": )", "not valid JSON"},
        {R"({"time":1} {"time":2})", "not valid JSON"},
    };
    for (const auto& b : bad) {
        auto refused = ingest(codes.unit, R"({"time":1714560010,"n":10})" "\n\n" + b.line + "\n");
        EXPECT_EQ(refused.status, 400) << b.line;
        EXPECT_EQ(refused.code(), "InvalidRecord") << b.line;
        EXPECT_EQ(refused.data()["line"], 3) << b.line;
        std::string message = refused.envelope.value("message", "");
        EXPECT_EQ(message.rfind("line 3: ", 0), 0u) << message;
        EXPECT_NE(message.find(b.says), std::string::npos) << b.line << ": " << message;
    }
    // Nothing of a refused batch was kept.
    EXPECT_EQ(search(codes).data()["count"], 6);

    EXPECT_EQ(ingest(codes.unit, "\n \n").code(), "MissingBody");
    EXPECT_EQ(ingest("unit-000000000000", sampleRecords[0]).status, 404);
    // Another tenant does not see the unit.
    EXPECT_EQ(ingest(codes.unit, sampleRecords[0], "AK2").code(), "UnitNotFound");
}

// Beside the samples: a number in a text field, numbers written in other spellings, and values of
// symbols only.
const std::string moreRecords = R"({"time":1714560007,"n":7,"level":7,"status":5e2,"msg":"seven"})" "\n"
                                R"({"time":1714560008,"n":8,"status":-3.50,"latency":0.1,"msg":"eight"})" "\n"
                                R"({"time":1714560009,"n":9,"path":"→","level":"…","msg":"🚀"})" "\n"
                                R"({"time":1714560010,"n":10,"path":"→ x","level":"日志","msg":"🚀x"})" "\n";

struct QueryCase {
    const char* query;
    std::vector<int> found;  // oldest first
};

const QueryCase queryCases[] = {
    {"", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    {"reset", {1, 4}},
    {"RESET", {1, 4}},
    {"\"connection reset\"", {1}},
    {"\"reset connection\"", {4}},
    {"conn*", {1, 4, 6}},
    {"timeout", {3}},
    {"500", {1, 4, 7}},
    {"7", {4, 7}},
    {"status:500", {1, 7}},  // record 4 holds "500" as text: a double field matches numbers only
    {"status:-3.5", {8}},
    {"status>=500", {1, 3, 7}},
    {"status<300", {2, 8}},
    {"latency<100", {2, 6, 8}},
    {"latency>=120.5", {1, 3}},
    {"path:/api/users", {1}},
    {"path:/api*", {1, 2, 4}},
    {"path:\"/health\"", {3}},
    {"http.method:POST", {1}},
    {"level:error", {1, 5}},
    {"level:7", {}},  // and a text field matches texts only
    // Values of symbols only, which full text drops, are still found by field equality.
    {"path:\"→\"", {9}},
    {"level:\"…\"", {9}},
    {"path:→*", {9, 10}},
    {"level:日志", {10}},
    {"日志", {10}},
    {"NOT status:200", {1, 3, 4, 5, 6, 7, 8, 9, 10}},  // records without the field do not match it
    {"NOT reset", {2, 3, 5, 6, 7, 8, 9, 10}},
    {"reset NOT level:error", {4}},
    {"level:info reset", {4}},
    {"reset OR status:404", {1, 4, 6}},
    {"(timeout OR disk) AND NOT status:504", {5}},
    {"NOT (reset OR level:info) latency>50", {3, 6}},
    {"refused OR NOT conn*", {2, 3, 5, 6, 7, 8, 9, 10}},
    // Ranges and unions that an index answers without reading every record.
    {"latency>5000", {}},
    {"timeout OR latency<1", {3, 8}},
    {"status:500 OR path:/static", {1, 5, 7}},
    {"path:*", {1, 2, 3, 4, 5, 9, 10}},
    // A term with a range, and NOTs of what most records hold: the indexes list their keys.
    {"reset OR latency>100", {1, 3, 4}},
    {"NOT (level:info OR level:warn OR level:error)", {6, 7, 8, 9, 10}},
    {"NOT (status:500 OR status:200)", {3, 4, 5, 6, 8, 9, 10}},
    {"NOT latency>=0", {4, 5, 7, 9, 10}},
    {"NOT (latency>=0 OR path:/api*) OR timeout", {3, 5, 7, 9, 10}},
};

// Searches for each query case, both ways, in a unit holding the samples and moreRecords.
void LogsTest::expectEveryQueryCase(const UnitCodes& codes) {
    for (const auto& c : queryCases) {
        for (bool reverse : {false, true}) {
            auto page = search(codes, {{"query", c.query}, {"reverse", reverse}});
            ASSERT_EQ(page.status, 200) << c.query << ": " << page.envelope.dump();
            auto expected = c.found;
            if (reverse) std::reverse(expected.begin(), expected.end());
            EXPECT_EQ(numbers(page), expected) << c.query << (reverse ? " (reverse)" : "");
        }
    }
}

TEST_F(LogsTest, QueriesFindTheRecordsTheySay) {
    auto codes = makeSampleUnit();
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords) + moreRecords).status, 200);
    expectEveryQueryCase(codes);
}

TEST_F(LogsTest, QueriesFindTheRecordsTheySayInCompressedBodies) {
    // A day before the searched one, records enough to train the unit's dictionary: the records
    // searched are stored compressed with it, and every filter reads them through it.
    auto codes = makeSampleUnit();
    std::string dayBefore;
    for (int n = 0; n < 1200; ++n) {
        dayBefore += R"({"time":)" + std::to_string(baseTime - 86400 + n) +
                     R"(,"n":0,"level":"info","msg":"request done","status":200,"path":"/api/orders","latency":20})"
                     "\n";
    }
    ASSERT_EQ(ingest(codes.unit, dayBefore).status, 200);
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords) + moreRecords).status, 200);
    auto compressed = db->read([&](Connection& c) -> Result<std::int64_t> {
        std::int64_t count = 0;
        auto ran = c.run("SELECT count(*) FROM records WHERE id >= ?1 AND typeof(body) = 'blob'",
                         {firstKeyOf(baseTime * 1000)}, [&](const Row& row) { count = row.integer(0); });
        if (!ran) return storageFailure(ran.error());
        return count;
    });
    ASSERT_TRUE(compressed.ok());
    ASSERT_EQ(*compressed, 10);
    expectEveryQueryCase(codes);
}

TEST_F(LogsTest, EveryPlanFindsTheSameRecordsAndAnIndexCoversRecordsStoredBeforeIt) {
    // The index comes after the records, and changes once: what it holds covers them all.
    auto codes = makeUnit("later", true, Json::array());
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords) + moreRecords).status, 200);
    auto indexed = [&](const char* endpoint, Json fields) {
        return client().post(endpoint, {{"projectCode", codes.project}, {"unitCode", codes.unit},
                                        {"fullTextIndex", true}, {"fields", std::move(fields)}});
    };
    ASSERT_EQ(indexed("/v1/index/createIndex", Json::array({{{"fieldName", "status"}, {"dataType", "text"}}})).status,
              200);
    ASSERT_EQ(indexed("/v1/index/updateIndex", makeSampleFields()).status, 200);
    // The answer fills the new fields within a short budget; on a loaded machine some of it is left
    // to the background, which no runner serves here. Finish it as the runner would.
    for (;;) {
        auto more = runWorkStep(*db);
        ASSERT_TRUE(more.ok()) << more.error().message;
        if (!*more) break;
    }

    const Scope scope{"tenant-a", "r1"};
    Store store(*db);
    const auto unit = *store.unit(scope, codes.unit);
    const auto index = *store.index(scope, codes.project, codes.unit);
    // Each plan a search can take: the few candidates an index lists read by key; the records read
    // in time order; and the keys the indexes list for the query, read alone, after a window of
    // records read in time order, or a step at a time sized by a window's span. Read by key, the
    // keys of the indexes are taken as matches with no filter. Pages of 3 make every plan stop
    // early and go on where it stopped.
    struct Plan {
        const char* name;
        bool few;
        std::optional<std::int64_t> scanWindow;  // nullopt: the keys are not read at all
        std::int64_t keyStepWindows = 0;
    };
    const Plan plans[] = {{"read by key", true, std::nullopt},
                          {"read by time", false, std::nullopt},
                          {"keys alone", false, 0},
                          {"keys after a window of 3", false, 1},
                          {"keys in steps from a window of 3", false, 1, 1},
                          {"keys in steps from twice a window of 3", false, 1, 2}};
    const KeyRange range = keyRangeOf(baseTime, baseTime + 86400);
    for (const auto& plan : plans) {
        int keyed = 0;
        for (const auto& c : queryCases) {
            auto parsed = *parseQuery(c.query);
            for (bool reverse : {false, true}) {
                std::vector<int> found;
                auto run = db->read([&](Connection& connection) -> Result<bool> {
                    QueryFacts facts = factsOf(connection, range);
                    const bool few = plan.few;
                    facts.fewRecords = [few](const std::string&, const std::vector<QueryValue>&) { return few; };
                    auto compiled = compileQuery(parsed ? &*parsed : nullptr, &index, unit.id, facts);
                    if (!compiled) return std::move(compiled.error());
                    if (!plan.scanWindow) compiled->keyQuery.reset();
                    if (compiled->keyQuery) {
                        compiled->scanWindow = *plan.scanWindow;
                        compiled->keyStepWindows = plan.keyStepWindows;
                        if (!reverse) ++keyed;
                    }
                    PageScan scan{unit.id, range, reverse, 1 << 30, 3};
                    for (bool more = true; more;) {
                        std::int64_t last = 0;
                        auto page = scanPage(connection, *compiled, scan, [&](std::int64_t key, std::string_view body) {
                            found.push_back(Json::parse(body).value("n", -1));
                            last = key;
                        });
                        if (!page) return storageFailure(page.error());
                        more = *page;
                        (reverse ? scan.range.last : scan.range.first) = last + (reverse ? -1 : 1);
                    }
                    return true;
                });
                ASSERT_TRUE(run.ok()) << c.query << ": " << run.error().message;
                auto expected = c.found;
                if (reverse) std::reverse(expected.begin(), expected.end());
                EXPECT_EQ(found, expected) << c.query << " (" << plan.name << (reverse ? ", newest first)" : ")");
            }
        }
        // The queries neither full text nor few candidates drive are those the keys may answer.
        if (plan.scanWindow) {
            EXPECT_EQ(keyed, 20) << plan.name;
        }
    }
}

TEST_F(LogsTest, AQueryTheKeysAnswerStillStopsWhenItsTimeIsUp) {
    // Enough records that reading them takes the database more than a few steps.
    auto codes = makeSampleUnit();
    std::string lines;
    for (int n = 0; n < 3000; ++n) {
        lines += R"({"time":)" + std::to_string(baseTime + n) + R"(,"n":)" + std::to_string(n) + R"(,"level":"info"})" "\n";
    }
    ASSERT_EQ(ingest(codes.unit, lines).status, 200);
    class AlwaysLate : public Interruption {
    public:
        ravix::Expected<void, Failure> check() override { return busy("SearchTimeout", "the search ran past its time limit"); }
    };
    AlwaysLate late;
    auto parsed = *parseQuery("NOT (level:info OR level:warn OR level:error)");
    LogSearch request{baseTime, baseTime + 86400, &*parsed, true, 100, std::nullopt, std::nullopt};
    auto stopped = LogSearcher(*db).search({"tenant-a", "r1"}, codes.project, codes.unit, request, &late);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().code, "SearchTimeout");
}

TEST_F(LogsTest, APrefixFindsTheSameRecordsWhetherSoughtAmongTheNewestOrAskedOfTheIndex) {
    // More records than a probe reads, so both of its ends are taken: a page made among the records
    // read, and a page handed over to the index. Words fold as the index folds them: case,
    // accents, words split at punctuation.
    const char* texts[] = {"Ábaco", "APPLE pie", "a-b", "xa ya", "other words"};
    auto codes = makeSampleUnit();
    for (int batch = 0; batch < 1400; batch += 200) {
        std::string lines;
        for (int n = batch; n < batch + 200; ++n) {
            std::string msg = n == 5 ? "rarebird" : texts[n % 5];
            lines += R"({"time":)" + std::to_string(baseTime + n) + R"(,"n":)" + std::to_string(n) +
                     R"(,"msg":")" + msg + "\"}\n";
        }
        ASSERT_EQ(ingest(codes.unit, lines).status, 200);
    }

    const Scope scope{"tenant-a", "r1"};
    Store store(*db);
    const auto unit = *store.unit(scope, codes.unit);
    const auto index = *store.index(scope, codes.project, codes.unit);
    // Every page in turn, each starting past the last key of the one before.
    auto walk = [&](Connection& connection, const CompiledQuery& compiled, bool reverse, std::int64_t limit) {
        std::vector<std::int64_t> keys;
        PageScan scan{unit.id, keyRangeOf(baseTime, baseTime + 86400), reverse, 1 << 30, limit};
        for (bool more = true; more;) {
            auto page = scanPage(connection, compiled, scan, [&](std::int64_t key, std::string_view) {
                keys.push_back(key);
            });
            EXPECT_TRUE(page.ok());
            more = page.ok() && *page;
            if (more) (reverse ? scan.range.last : scan.range.first) = keys.back() + (reverse ? -1 : 1);
        }
        return keys;
    };
    for (const char* query : {"a*", "ÁB*", "app*", "rare*", "zz*", "y* AND level:info", "pie AND a*"}) {
        auto parsed = *parseQuery(query);
        auto run = db->read([&](Connection& connection) -> Result<bool> {
            auto compiled = compileQuery(parsed ? &*parsed : nullptr, &index, unit.id, factsOf(connection));
            if (!compiled) return std::move(compiled.error());
            EXPECT_FALSE(compiled->probePrefix.empty()) << query;
            CompiledQuery byIndex = *compiled;
            byIndex.probePrefix.clear();
            for (bool reverse : {false, true}) {
                for (std::int64_t limit : {9, 100, 3000}) {
                    auto probed = walk(connection, *compiled, reverse, limit);
                    EXPECT_EQ(probed, walk(connection, byIndex, reverse, limit))
                        << query << (reverse ? " newest first" : " oldest first") << ", pages of " << limit;
                }
            }
            return true;
        });
        ASSERT_TRUE(run.ok()) << query << ": " << run.error().message;
    }
}

TEST_F(LogsTest, PagesNeitherRepeatNorSkipWhileRecordsArrive) {
    std::string lines;
    for (int n = 0; n < 30; ++n) {
        lines += R"({"time":)" + std::to_string(baseTime + 10 * n) + R"(,"n":)" + std::to_string(n) + "}\n";
    }
    for (bool reverse : {false, true}) {
        auto codes = makeSampleUnit(reverse ? "newest-first" : "oldest-first");
        ASSERT_EQ(ingest(codes.unit, lines).status, 200);
        std::vector<int> seen;
        std::string cursor;
        int pages = 0, arrived = 0;
        do {
            // Page sizes may change between pages.
            auto page = search(codes, {{"reverse", reverse}, {"limit", pages % 2 ? 4 : 7}, {"cursor", cursor}});
            ASSERT_EQ(page.status, 200) << page.envelope.dump();
            for (int n : numbers(page)) seen.push_back(n);
            cursor = page.data()["cursor"];
            // New records land before, at and after the place the next page starts from.
            std::int64_t last = baseTime + 10 * seen.back();
            std::string arrivals;
            for (std::int64_t at : {baseTime + 5, last, last + 5, last - 5, baseTime + 1000}) {
                arrivals += R"({"time":)" + std::to_string(at) + R"(,"n":)" + std::to_string(100 + arrived++) + "}\n";
            }
            ASSERT_EQ(ingest(codes.unit, arrivals).status, 200);
            ++pages;
        } while (!cursor.empty() && pages < 20);
        std::vector<int> expected;
        for (int n = 0; n < 30; ++n) expected.push_back(n);
        if (reverse) std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(seen, expected) << (reverse ? "newest first" : "oldest first");
        // A new search sees the records that arrived meanwhile.
        EXPECT_EQ(search(codes, {{"startTime", baseTime - 100}, {"limit", 1000}}).data()["count"], 30 + arrived);
    }
}

TEST_F(LogsTest, RefusesBadSearchParameters) {
    auto codes = makeSampleUnit();
    auto plain = makeUnit("plain", false, Json::array({{{"fieldName", "status"}, {"dataType", "double"}}}));
    auto bare = makeUnit("bare", false, Json::array());
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords)).status, 200);
    auto first = search(codes, {{"limit", 2}});
    const std::string cursor = first.data()["cursor"];
    ASSERT_FALSE(cursor.empty());
    std::string altered = cursor;
    altered[5] = altered[5] == 'A' ? 'B' : 'A';

    struct Case {
        const char* name;
        UnitCodes unit;
        Json body;
        int status;
        const char* code;
        const char* says;
    };
    const Case cases[] = {
        {"reversed range", codes, {{"startTime", baseTime + 10}, {"endTime", baseTime}}, 400, "InvalidParameter",
         "must be before"},
        {"empty range", codes, {{"startTime", baseTime}, {"endTime", baseTime}}, 400, "InvalidParameter",
         "must be before"},
        {"negative start", codes, {{"startTime", -1}}, 400, "InvalidParameter", "must not be negative"},
        {"milliseconds", codes, {{"endTime", 1714560000000}}, 400, "InvalidParameter", "looks like milliseconds"},
        {"zero limit", codes, {{"limit", 0}}, 400, "InvalidParameter", "limit must be at least 1"},
        {"negative limit", codes, {{"limit", -5}}, 400, "InvalidParameter", "limit must be at least 1"},
        {"search type", codes, {{"searchType", "backward"}}, 400, "InvalidParameter", "searchType"},
        {"syntax", codes, {{"query", "reset AND"}}, 400, "QuerySyntaxError", "query position 10"},
        {"no words", codes, {{"query", "---"}}, 400, "TermWithoutWords", "no letter or digit"},
        {"symbols only", codes, {{"query", "🚀"}}, 400, "TermWithoutWords", "field:\"🚀\""},
        {"NUL", codes, {{"query", std::string("reset \0x", 8)}}, 400, "QuerySyntaxError", "query position 7"},
        {"not a number", codes, {{"query", "status:nan"}}, 400, "QueryTypeMismatch", "not a number"},
        {"infinite", codes, {{"query", "latency:inf"}}, 400, "QueryTypeMismatch", "not a number"},
        {"unindexed field", codes, {{"query", "host:x"}}, 400, "FieldNotIndexed", "indexed: status, latency"},
        {"text in a double field", codes, {{"query", "status:abc"}}, 400, "QueryTypeMismatch", "not a number"},
        {"comparison on a text field", codes, {{"query", "path>3"}}, 400, "QueryTypeMismatch", "text field"},
        {"full text off", plain, {{"query", "status:1 OR reset"}}, 400, "FullTextIndexOff", "full-text index"},
        {"no index", bare, {{"query", "status:1"}}, 400, "FieldNotIndexed", "indexed: none"},
        {"garbage cursor", codes, {{"cursor", "not-a-cursor"}}, 400, "InvalidCursor", "not one this server"},
        {"altered cursor", codes, {{"limit", 2}, {"cursor", altered}}, 400, "InvalidCursor", "another search"},
        {"cursor of another order", codes, {{"reverse", true}, {"cursor", cursor}}, 400, "InvalidCursor",
         "another search"},
        {"cursor of another range", codes, {{"startTime", baseTime + 1}, {"cursor", cursor}}, 400, "InvalidCursor",
         "another search"},
        {"cursor of another query", codes, {{"query", "reset"}, {"cursor", cursor}}, 400, "InvalidCursor",
         "another search"},
        {"unknown unit", {codes.project, "unit-000000000000"}, {}, 404, "UnitNotFound", "unit-000000000000"},
        {"unit of another project", {plain.project, codes.unit}, {}, 404, "UnitNotFound", "does not belong"},
    };
    for (const auto& c : cases) {
        auto refused = search(c.unit, c.body.is_null() ? Json::object() : c.body);
        EXPECT_EQ(refused.status, c.status) << c.name << ": " << refused.envelope.dump();
        EXPECT_EQ(refused.code(), c.code) << c.name;
        EXPECT_NE(refused.envelope.value("message", "").find(c.says), std::string::npos)
            << c.name << ": " << refused.envelope.dump();
    }
    EXPECT_EQ(search(codes, {{"query", "reset AND"}}).data()["position"], 10);

    // A huge limit is cut to 1000; a unit without an index still answers the empty query.
    EXPECT_EQ(search(codes, {{"limit", 1000000}}).data()["limit"], 1000);
    EXPECT_EQ(search(bare).status, 200);
    // The same cursor with the same search goes on where it stopped.
    EXPECT_EQ(numbers(search(codes, {{"limit", 2}, {"cursor", cursor}})), (std::vector<int>{3, 4}));
}

}  // namespace
}  // namespace local::testing
