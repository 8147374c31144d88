// Deleting a unit and adding fields to an index on a unit with many records: the calls answer at
// once, the work goes on in the background in short transactions, other requests are answered
// meanwhile, searches stay exact while a field's values are only partly written, and at the end
// the unit is wholly gone or the field wholly indexed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "local/logs_fixture.h"
#include "local/storage/background_work.h"

namespace local::testing {
namespace {

const Scope tenantA{"tenant-a", "r1"};

class BackgroundWorkTest : public LogsFixture {
protected:
    // `count` records with "n" from `first` on, 10 ms apart from baseTime + n: a status of 200 or 500
    // (every seventh) and a host of h0 to h4; stored through the store in batches, as the fixture's
    // bodies are small.
    void fill(const std::string& unit, int count, int first = 0) {
        Store store(*db);
        std::string lines;
        for (int n = first; n < first + count; ++n) {
            const std::int64_t ms = baseTime * 1000 + n * 10;
            lines += R"({"time":)" + std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1) +
                     R"(,"n":)" + std::to_string(n) + R"(,"status":)" + (n % 7 ? "200" : "500") +
                     R"(,"host":"h)" + std::to_string(n % 5) + R"(","msg":"request done"})" + "\n";
            if ((n + 1 - first) % 2000 == 0 || n + 1 == first + count) {
                auto stored = store.ingest(tenantA, unit, lines);
                ASSERT_TRUE(stored.ok()) << stored.error().message;
                lines.clear();
            }
        }
    }

    Json work() { return client().get("/v1/local/listWork").data(); }

    // Waits until no work is left (at most two minutes); true when none is.
    bool waitUntilDone() {
        for (int i = 0; i < 1200; ++i) {
            if (work().value("total", -1) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // A count straight from the database.
    std::int64_t count(const std::string& sql, std::initializer_list<SqlValue> values) {
        std::int64_t found = -1;
        auto read = db->read([&](Connection& c) -> Result<bool> {
            if (auto ran = c.run(sql, values, [&](const Row& row) { found = row.integer(0); }); !ran) {
                return storageFailure(ran.error());
            }
            return true;
        });
        EXPECT_TRUE(read.ok());
        return found;
    }

    Answer summarize(const UnitCodes& codes, const std::string& query) {
        return client().post("/v1/local/summarizeLogs", {{"projectCode", codes.project},
                                                         {"unitCode", codes.unit},
                                                         {"startTime", baseTime},
                                                         {"endTime", baseTime + 86400},
                                                         {"query", query}});
    }

    // Creates or updates (`path`) a unit's index with full text on.
    Answer writeIndex(const std::string& path, const UnitCodes& codes, const Json& fields) {
        return client().post(path, {{"projectCode", codes.project},
                                    {"unitCode", codes.unit},
                                    {"fullTextIndex", true},
                                    {"fields", fields}});
    }

    static Json withHost() {
        Json fields = makeSampleFields();
        fields.push_back({{"fieldName", "host"}, {"dataType", "text"}});
        return fields;
    }
};

TEST_F(BackgroundWorkTest, LargeDeleteAndReindexAnswerAtOnceAndFinishBehindWhileOtherRequestsAreAnswered) {
    // More than twice what a call does itself before it answers (inlineStep).
    constexpr int records = 4500;
    const auto big = makeSampleUnit("big");
    const auto doomed = makeSampleUnit("doomed");
    const auto other = makeSampleUnit("other");
    fill(big.unit, records);
    fill(doomed.unit, records);
    ASSERT_EQ(ingest(other.unit, joined(sampleRecords)).status, 200);
    const std::int64_t doomedId = Store(*db).unit(tenantA, doomed.unit)->id;
    const std::string doomedToken = "unit : \"u" + std::to_string(doomedId) + "\"";
    const int hostH3 = records / 5;  // n % 5 == 3

    // No runner yet: what each call leaves behind stays until one starts.
    auto updated = writeIndex("/v1/index/updateIndex", big, withHost());
    ASSERT_EQ(updated.status, 200) << updated.envelope.dump();
    EXPECT_EQ(updated.data()["fields"].size(), 6u);
    EXPECT_EQ(updated.data()["fields"][5]["fieldName"], "host");
    auto deleted = client().post("/v1/unit/delete", {{"projectCode", doomed.project}, {"unitCode", doomed.unit}});
    ASSERT_EQ(deleted.status, 200) << deleted.envelope.dump();
    EXPECT_EQ(deleted.data()["unitCode"], doomed.unit);

    // The unit is gone at once: lookups, its project's count, its name; the project can go.
    EXPECT_EQ(client().get("/v1/unit/get", {{"unitCode", doomed.unit}}).code(), "UnitNotFound");
    EXPECT_EQ(client().get("/v1/unit/count", {{"projectCode", doomed.project}}).data()["count"], 0);
    EXPECT_EQ(search(doomed).code(), "UnitNotFound");
    EXPECT_EQ(client().get("/v1/unit/checkLogUnitExist", {{"unitName", "doomed"}}).data()["exists"], false);
    EXPECT_EQ(client().post("/v1/project/delete", {{"projectCode", doomed.project}}).status, 200);

    Json pending = work();
    ASSERT_EQ(pending["total"], 2) << pending.dump();
    EXPECT_EQ(pending["work"][0]["kind"], "indexField");
    EXPECT_EQ(pending["work"][0]["unitCode"], big.unit);
    EXPECT_EQ(pending["work"][0]["fieldName"], "host");
    EXPECT_EQ(pending["work"][1]["kind"], "removeUnit");
    EXPECT_EQ(pending["work"][1]["unitCode"], doomed.unit);
    EXPECT_FALSE(pending["work"][1].contains("fieldName"));
    EXPECT_EQ(client("AK2").get("/v1/local/listWork").data()["total"], 0) << "another tenant's work stays hidden";
    EXPECT_GT(count("SELECT count(*) FROM records WHERE unit_id = ?1", {doomedId}), 0);

    // While the field is partly indexed, a search on it is still exact: the records answer for it.
    auto page = search(big, {{"query", "host:h3"}, {"limit", 1000}});
    ASSERT_EQ(page.status, 200) << page.envelope.dump();
    EXPECT_EQ(page.data()["logs"].size(), static_cast<std::size_t>(hostH3));
    int h3With500 = 0;
    for (int n = 0; n < records; ++n) h3With500 += n % 5 == 3 && n % 7 == 0;
    auto rare = search(big, {{"query", "host:h3 AND status:500"}, {"limit", 1000}});
    EXPECT_EQ(rare.data()["logs"].size(), static_cast<std::size_t>(h3With500)) << rare.envelope.dump();
    // A summary reads field values alone: it says the field is not ready rather than undercount.
    EXPECT_EQ(summarize(big, "host:h3").code(), "IndexBuilding");
    auto panel = summarize(big, "");
    ASSERT_EQ(panel.status, 200) << panel.envelope.dump();
    EXPECT_EQ(panel.data()["fields"][5]["indexing"], true);
    EXPECT_EQ(panel.data()["fields"][5]["records"], 0);
    EXPECT_FALSE(panel.data()["fields"][0].contains("indexing"));
    EXPECT_EQ(panel.data()["fields"][0]["records"], records) << "a field kept by the update keeps its values";

    // Now the runner, in small steps; quick requests are answered while it works.
    BackgroundWork runner(*db, StepLimits{50, std::chrono::milliseconds(5)});
    auto created = client().post("/v1/unit/create", {{"projectCode", big.project}, {"unitName", "fresh"}});
    EXPECT_EQ(created.status, 200) << created.envelope.dump();
    EXPECT_EQ(client().get("/v1/unit/count", {{"projectCode", big.project}}).data()["count"], 2);
    auto one = search(other, {{"limit", 1}});
    EXPECT_EQ(one.data()["logs"].size(), 1u) << one.envelope.dump();
    // Records stored meanwhile carry the new field at once.
    ASSERT_EQ(ingest(big.unit, R"({"time":1714560500,"n":-1,"host":"h3"})" "\n").status, 200);
    EXPECT_GT(work()["total"], 0) << "the requests above were answered while the work was still running";

    ASSERT_TRUE(waitUntilDone()) << work().dump();
    // The field is wholly indexed: its values count every record, the new one too.
    auto summary = summarize(big, "host:h3");
    ASSERT_EQ(summary.status, 200) << summary.envelope.dump();
    EXPECT_EQ(summary.data()["total"], hostH3 + 1);
    auto fields = summarize(big, "").data()["fields"];
    EXPECT_FALSE(fields[5].contains("indexing"));
    EXPECT_EQ(fields[5]["records"], records + 1);
    EXPECT_EQ(fields[5]["distinct"], 5);
    // The unit is wholly gone: its records, their full text, its field values and its row.
    EXPECT_EQ(count("SELECT count(*) FROM records WHERE unit_id = ?1", {doomedId}), 0);
    EXPECT_EQ(count("SELECT count(*) FROM record_text WHERE record_text MATCH ?1", {std::string_view(doomedToken)}), 0);
    EXPECT_EQ(count("SELECT count(*) FROM field_numbers WHERE unit_id = ?1", {doomedId}) +
                  count("SELECT count(*) FROM field_texts WHERE unit_id = ?1", {doomedId}),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM units WHERE id = ?1", {doomedId}), 0);
    EXPECT_EQ(count("SELECT count(*) FROM records", {}), records + 1 + static_cast<std::int64_t>(sampleRecords.size()));
}

TEST_F(BackgroundWorkTest, DroppedFieldsLoseTheirValuesAndAReAddedFieldIsIndexedAnew) {
    const auto unit = makeSampleUnit("web");
    fill(unit.unit, 3000);
    const std::int64_t unitId = Store(*db).unit(tenantA, unit.unit)->id;
    BackgroundWork runner(*db);
    auto valueRows = [&] {
        return count("SELECT count(*) FROM field_numbers WHERE unit_id = ?1", {unitId}) +
               count("SELECT count(*) FROM field_texts WHERE unit_id = ?1", {unitId});
    };
    ASSERT_GT(valueRows(), 0);
    // status changes its data type: its numbers go and its texts come (none: status is a number).
    Json fields = Json::array({{{"fieldName", "status"}, {"dataType", "text"}},
                               {{"fieldName", "host"}, {"dataType", "text"}}});
    ASSERT_EQ(writeIndex("/v1/index/updateIndex", unit, fields).status, 200);
    ASSERT_TRUE(waitUntilDone()) << work().dump();
    EXPECT_EQ(count("SELECT count(*) FROM field_numbers WHERE unit_id = ?1", {unitId}), 0);
    EXPECT_EQ(summarize(unit, "host:h1").data()["total"], 600);
    EXPECT_EQ(summarize(unit, "").data()["fields"][0]["records"], 0);

    ASSERT_EQ(client().get("/v1/index/deleteIndex", {{"projectCode", unit.project}, {"unitCode", unit.unit}}).status,
              200);
    ASSERT_TRUE(waitUntilDone()) << work().dump();
    EXPECT_EQ(valueRows(), 0);

    // The same field again is indexed from scratch, under a number of its own.
    ASSERT_EQ(writeIndex("/v1/index/createIndex", unit, fields).status, 200);
    ASSERT_TRUE(waitUntilDone()) << work().dump();
    EXPECT_EQ(summarize(unit, "host:h1").data()["total"], 600);
    EXPECT_EQ(search(unit, {{"query", "host:h1"}, {"limit", 1000}}).data()["logs"].size(), 600u);
}

TEST_F(BackgroundWorkTest, WorkOnAUnitWhoseRecordsLieAmongAnothersReachesEveryRecordOfItAndNoOther) {
    // The steps walk records by key, which rises with their time: runs of the other unit's records
    // longer than one read of keys (256), and single records between, lie among the unit's own.
    const auto mixed = makeSampleUnit("mixed");
    const auto kept = makeSampleUnit("kept");
    int mixedRecords = 0, keptRecords = 0, mixedH3 = 0, next = 0;
    for (int round = 0; round < 6; ++round) {
        const int own = round % 2 ? 1 : 300, others = round % 2 ? 2 : 700;
        fill(mixed.unit, own, next);
        for (int n = next; n < next + own; ++n) mixedH3 += n % 5 == 3;
        fill(kept.unit, others, next + own);
        next += own + others;
        mixedRecords += own;
        keptRecords += others;
    }
    const std::int64_t mixedId = Store(*db).unit(tenantA, mixed.unit)->id;
    const std::int64_t keptId = Store(*db).unit(tenantA, kept.unit)->id;
    auto tokenCount = [&](std::int64_t unitId) {
        const std::string token = "unit : \"u" + std::to_string(unitId) + "\"";
        return count("SELECT count(*) FROM record_text WHERE record_text MATCH ?1", {std::string_view(token)});
    };
    BackgroundWork runner(*db, StepLimits{50, std::chrono::milliseconds(5)});

    ASSERT_EQ(writeIndex("/v1/index/updateIndex", mixed, withHost()).status, 200);
    ASSERT_TRUE(waitUntilDone()) << work().dump();
    auto fields = summarize(mixed, "").data()["fields"];
    EXPECT_EQ(fields[5]["records"], mixedRecords) << fields.dump();
    EXPECT_EQ(summarize(mixed, "host:h3").data()["total"], mixedH3);

    ASSERT_EQ(client().post("/v1/unit/delete", {{"projectCode", mixed.project}, {"unitCode", mixed.unit}}).status, 200);
    ASSERT_TRUE(waitUntilDone()) << work().dump();
    EXPECT_EQ(count("SELECT count(*) FROM records WHERE unit_id = ?1", {mixedId}), 0);
    EXPECT_EQ(tokenCount(mixedId), 0);
    EXPECT_EQ(count("SELECT count(*) FROM records WHERE unit_id = ?1", {keptId}), keptRecords);
    EXPECT_EQ(tokenCount(keptId), keptRecords);
    EXPECT_EQ(search(kept, {{"query", "request"}, {"limit", 1000}}).data()["logs"].size(),
              static_cast<std::size_t>(std::min(keptRecords, 1000)));
}

// Writes queued behind a held turn, one after another; the order in which they got their turns.
std::vector<std::string> turnOrder(const std::vector<std::pair<std::string, WriteKind>>& arrivals) {
    WriteTurns turns;
    std::mutex orderLock;
    std::vector<std::string> order;
    turns.lock(WriteKind::Bulk);
    std::vector<std::thread> waiters;
    for (const auto& [name, kind] : arrivals) {
        waiters.emplace_back([&, name = name, kind = kind] {
            turns.lock(kind);
            {
                std::lock_guard guard(orderLock);
                order.push_back(name);
            }
            turns.unlock();
        });
        // Each waiter queues before the next one comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    turns.unlock();
    for (auto& waiter : waiters) waiter.join();
    return order;
}

TEST(WriteTurnsTest, QuickWritesGoFirstEachKindInTheOrderItCameAndBulkIsNotStarved) {
    constexpr auto quick = WriteKind::Quick;
    constexpr auto bulk = WriteKind::Bulk;
    EXPECT_EQ(turnOrder({{"b1", bulk}, {"q1", quick}, {"b2", bulk}, {"q2", quick}, {"q3", quick}}),
              (std::vector<std::string>{"q1", "q2", "q3", "b1", "b2"}));
    // A bulk write waits for at most quickTurnsBeforeBulk quick ones.
    std::vector<std::pair<std::string, WriteKind>> many = {{"b1", bulk}};
    std::vector<std::string> expected;
    for (int i = 0; i < WriteTurns::quickTurnsBeforeBulk + 2; ++i) {
        many.emplace_back("q" + std::to_string(i), quick);
        expected.push_back("q" + std::to_string(i));
    }
    expected.insert(expected.begin() + WriteTurns::quickTurnsBeforeBulk, "b1");
    EXPECT_EQ(turnOrder(many), expected);
}

}  // namespace
}  // namespace local::testing
