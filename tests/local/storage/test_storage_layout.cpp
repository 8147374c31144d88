// How records are kept on disk: packed lists of record keys (and reading them from SQL), the lists
// of every key of a unit, and a database left by an older ravix-local at schema 4 brought up to
// date with every search intact.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>

#include "local/storage/db.h"
#include "local/storage/id_lists.h"
#include "local/storage/record_store.h"
#include "local/search/search.h"
#include "local/search/search_facets.h"
#include "local/search/search_query.h"
#include "local/storage/store.h"
#include "local/storage/unit_keys.h"
#include "local/succeeded.h"
#include "support/temp_dir.h"

namespace local::testing {
namespace {

std::int64_t key(std::int64_t timeMs, std::int64_t sequence) { return firstKeyOf(timeMs) + sequence; }

TEST(IdListTest, KeysComeBackAsPacked) {
    const std::vector<std::vector<std::int64_t>> lists = {
        {},
        {key(1714560000000, 0)},
        {0, 1, 2},
        // Several in one millisecond, a sequence after a zero one, a gap of years, the last time.
        {key(1714560000000, 0), key(1714560000000, 1), key(1714560000000, 900000), key(1714560000086, 0),
         key(1714560000086, 3), key(1714560000087, 2), key(5000000000000, 0), key(recordTimeLimitMs - 1, 1048575)},
    };
    for (const auto& ids : lists) {
        auto packed = packIds(ids.data(), ids.size());
        EXPECT_EQ(unpackIds(packed), ids) << ids.size();
    }
    // Keys a millisecond apart take two bytes each after the first.
    std::vector<std::int64_t> steady;
    for (std::int64_t t = 0; t < 100; ++t) steady.push_back(key(1714560000000 + t * 50, 0));
    EXPECT_LE(packIds(steady.data(), steady.size()).size(), 9u + 99 * 2);
}

TEST(IdListTest, DamageIsReportedNotSkipped) {
    const std::int64_t ids[] = {key(1714560000000, 0), key(1714560000100, 5)};
    auto packed = packIds(ids, 2);
    // Cut inside the last number, and a second key that does not rise (0 ms later, sequence 0).
    EXPECT_EQ(unpackIds(packed.substr(0, packed.size() - 1) + "\x80"), std::nullopt);
    EXPECT_EQ(unpackIds(packed.substr(0, packIds(ids, 1).size()) + std::string(1, '\0')), std::nullopt);

    auto opened = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto& c = *opened;
    std::vector<std::int64_t> found;
    EXPECT_TRUE(Succeeded(c.run("SELECT id FROM record_ids(CAST(?1 AS BLOB))", {std::string_view(packed)},
                    [&](const Row& row) { found.push_back(row.integer(0)); })));
    EXPECT_EQ(found, std::vector<std::int64_t>(std::begin(ids), std::end(ids)));
    std::string damaged = packed + "\x80";
    EXPECT_FALSE(c.run("SELECT id FROM record_ids(CAST(?1 AS BLOB))", {std::string_view(damaged)}).ok());
}

TEST(RowTest, AColumnNameTheStatementLacksStopsATestBuild) {
#ifdef NDEBUG
    GTEST_SKIP() << "a release build reads such a column as NULL";
#else
    auto opened = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto& c = *opened;
    EXPECT_TRUE(Succeeded(c.run("SELECT 1 AS one", {}, [](const Row& row) { EXPECT_EQ(row.integer("one"), 1); })));
    EXPECT_DEATH(std::ignore = c.run("SELECT 1 AS one", {}, [](const Row& row) { std::ignore = row.text("onw"); }),
                 "no column of this name");
#endif
}

// A storage error as the Failure a database transaction gives back.
template <class T>
Result<T> asResult(ravix::Expected<T> value) {
    if (!value) return storageFailure(value.error());
    return *std::move(value);
}

TEST(UnitKeysTest, ARangeReadsExactlyTheUnitsKeysWithinIt) {
    testsupport::TempDir dir;
    auto opened = Database::open((dir.path() / "keys.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto& db = **opened;
    const std::int64_t hour = 3600 * 1000;
    const std::int64_t t0 = 1714560000000;
    // Unit 1: 300 keys a second apart (more than one list), then a key two hours on (a list of its
    // own however few came before), and late arrivals written after them that fall among them.
    std::vector<std::int64_t> unit1;
    for (std::int64_t at = 0; at < 300; ++at) unit1.push_back(key(t0 + at * 1000, 0));
    unit1.push_back(key(t0 + 2 * hour, 0));
    const std::vector<std::int64_t> late = {key(t0 + 500, 0), key(t0 + 1000, 7), key(t0 + 2 * hour - 1, 0)};
    const std::vector<std::int64_t> unit2 = {key(t0 + 1500, 0), key(t0 + hour, 0)};
    auto written = db.write([&](Connection& c) -> Result<void> {
        for (const auto& [unit, keys] : {std::pair{1, unit1}, std::pair{1, late}, std::pair{2, unit2}}) {
            auto writer = UnitKeyWriter::open(c, unit);
            if (!writer) return storageFailure(writer.error());
            for (std::int64_t k : keys) {
                if (auto added = writer->add(k); !added) return storageFailure(added.error());
            }
            if (auto flushed = writer->flush(); !flushed) return storageFailure(flushed.error());
        }
        return {};
    });
    ASSERT_TRUE(written.ok()) << written.error().message;

    std::vector<std::int64_t> every = unit1;
    every.insert(every.end(), late.begin(), late.end());
    std::sort(every.begin(), every.end());
    struct Case {
        std::int64_t first, last;
    };
    const Case ranges[] = {
        {0, std::numeric_limits<std::int64_t>::max()},
        {key(t0 + 1000, 0), key(t0 + 1000, 7)},        // one millisecond: its two keys
        {key(t0 + 150 * 1000, 1), key(t0 + hour, 0)},  // from inside a list to past the second's end
        {key(t0 + 2 * hour - 1, 0), key(t0 + 2 * hour, 0)},
        {key(t0 + 3 * hour, 0), key(t0 + 4 * hour, 0)},  // none
        {key(t0 + 10, 0), key(t0 + 5, 0)},              // an empty range
    };
    for (const auto& range : ranges) {
        CountedKeys expected;
        std::copy_if(every.begin(), every.end(), std::back_inserter(expected),
                     [&](std::int64_t k) { return k >= range.first && k <= range.last; });
        auto found = db.read([&](Connection& c) { return asResult(unitKeysIn(c, 1, range.first, range.last)); });
        ASSERT_TRUE(found.ok()) << found.error().message;
        EXPECT_EQ(*found, expected) << range.first << ".." << range.last;
    }
    // Removal takes a bounded number of lists at a time, and the other unit's stay.
    auto removed = db.write([](Connection& c) { return asResult(removeUnitKeys(c, 1, 2)); });
    ASSERT_TRUE(removed.ok()) << removed.error().message;
    EXPECT_EQ(*removed, 2);
    ASSERT_TRUE(db.write([](Connection& c) { return asResult(removeUnitKeys(c, 1, 1000)); }).ok());
    auto everyKey = [&](std::int64_t unit) {
        const std::int64_t last = std::numeric_limits<std::int64_t>::max();
        return db.read([&](Connection& c) { return asResult(unitKeysIn(c, unit, 0, last)); });
    };
    auto left = everyKey(1);
    EXPECT_TRUE(left.ok() && left->empty());
    auto other = everyKey(2);
    ASSERT_TRUE(other.ok()) << other.error().message;
    EXPECT_EQ(std::vector<std::int64_t>(other->begin(), other->end()), unit2);
    EXPECT_TRUE(Succeeded(db.close()));
}

// A rare value seen twice, five hours apart, in one batch, among a common value's records: its lists
// must keep within their span, or a search of the later hours, which reads only the lists that begin
// near them, misses its later record. A database whose lists reach further (as stored before lists
// were bounded) has them written again at upgrade.
TEST(ValueListTest, ALateRecordOfARareValueIsFoundFromItsListsBeforeAndAfterAnUpgrade) {
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "lists.db").string();
    const Scope scope{"tenant-a", "r1"};
    const std::int64_t t0 = 1714560000;
    std::string project, unit;
    std::string lines;
    for (std::int64_t minute = 0; minute <= 300; minute += 10) {
        const bool rare = minute == 0 || minute == 300;
        lines += R"({"time":)" + std::to_string(t0 + minute * 60) + R"(,"level":")" + (rare ? "fatal" : "info") +
                 R"(","latency":)" + (rare ? "9999" : "5") + "}\n";
    }
    auto countIn = [&](Database& db, const char* text, std::int64_t from, std::int64_t to) {
        auto parsed = *parseQuery(text);
        LogSearch search{from, to, &*parsed, false, 100, std::nullopt, std::nullopt};
        auto page = LogSearcher(db).search(scope, project, unit, search);
        FacetSearch summary{from, to, &*parsed, 6, 3};
        auto facets = summarizeLogs(db, scope, project, unit, summary);
        EXPECT_TRUE(page.ok() && facets.ok()) << text;
        if (!page.ok() || !facets.ok()) return std::pair<std::int64_t, std::int64_t>{-1, -1};
        return std::pair{static_cast<std::int64_t>(page->records.size()), facets->total};
    };
    using Counts = std::pair<std::int64_t, std::int64_t>;
    const std::int64_t late = t0 + 4 * 3600;
    {
        auto opened = Database::open(path);
        ASSERT_TRUE(opened.ok()) << opened.error();
        auto& db = **opened;
        Store store(db);
        project = store.createProject(scope, "p", "")->code;
        unit = store.createUnit(scope, project, "u", 30, "", Json::object())->code;
        ASSERT_TRUE(store.createIndex(scope, project, unit, true, {{"level", "text"}, {"latency", "double"}}).ok());
        ASSERT_TRUE(store.ingest(scope, unit, lines).ok());
        EXPECT_EQ(countIn(db, "level:fatal", late, t0 + 6 * 3600), Counts(1, 1));
        EXPECT_EQ(countIn(db, "latency>100", late, t0 + 6 * 3600), Counts(1, 1));
        EXPECT_EQ(countIn(db, "level:fatal", t0, t0 + 6 * 3600), Counts(2, 2));
        // As an older ravix-local stored them: each value's keys in one list, however far they reach.
        auto widened = db.write([](Connection& c) -> Result<void> {
            for (const char* table : {"field_texts", "field_numbers"}) {
                std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::vector<std::int64_t>>> groups;
                auto ran = c.run(std::string("SELECT unit_id, field, CAST(value AS TEXT), ids FROM ") + table, {},
                                 [&](const Row& row) {
                                     auto ids = *unpackIds(row.view(3));
                                     if (groups.empty() || std::get<2>(groups.back()) != row.text(2)) {
                                         groups.emplace_back(row.integer(0), row.integer(1), row.text(2), ids);
                                     } else {
                                         auto& all = std::get<3>(groups.back());
                                         all.insert(all.end(), ids.begin(), ids.end());
                                     }
                                 });
                if (!ran) return storageFailure(ran.error());
                if (auto done = c.run(std::string("DELETE FROM ") + table); !done) return storageFailure(done.error());
                for (auto& [unitId, field, value, ids] : groups) {
                    std::sort(ids.begin(), ids.end());
                    const std::string packed = packIds(ids.data(), ids.size());
                    const char* valueType = std::string(table) == "field_numbers" ? "REAL" : "TEXT";
                    const std::string sql = std::string("INSERT INTO ") + table + " VALUES (?1, ?2, CAST(?3 AS " +
                                            valueType + "), ?4, CAST(?5 AS BLOB))";
                    std::vector<SqlValue> row = {unitId, field, std::string_view(value), ids.front(),
                                                 std::string_view(packed)};
                    if (auto put = c.run(sql, row); !put) {
                        return storageFailure(put.error());
                    }
                }
            }
            // Nor had it what later migrations add.
            if (auto ran = c.script("ALTER TABLE download_tasks DROP COLUMN expired_at"); !ran) {
                return storageFailure(ran.error());
            }
            if (auto ran = c.script("PRAGMA user_version = 11"); !ran) return storageFailure(ran.error());
            return {};
        });
        ASSERT_TRUE(widened.ok()) << widened.error().message;
        ASSERT_TRUE(Succeeded(db.close()));
    }
    auto reopened = Database::open(path);
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    EXPECT_EQ(countIn(**reopened, "level:fatal", late, t0 + 6 * 3600), Counts(1, 1));
    EXPECT_EQ(countIn(**reopened, "latency>100", late, t0 + 6 * 3600), Counts(1, 1));
    EXPECT_EQ(countIn(**reopened, "level:info", late, t0 + 6 * 3600), Counts(6, 6));
    EXPECT_TRUE(Succeeded((*reopened)->close()));
}

// Writes a database as ravix-local wrote it at schema 4: the first four migrations, one unit with an
// index, and records with their full text and field values in that version's layout.
void writeSchema4Database(const std::string& path, const std::vector<std::string>& lines) {
    auto opened = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto& c = *opened;
    for (std::size_t step = 0; step < 4; ++step) ASSERT_TRUE(Succeeded(c.script(schemaMigrations()[step].sql)));
    ASSERT_TRUE(Succeeded(c.script(R"sql(
INSERT INTO projects (id, tenant, region, code, name, created_at, updated_at)
    VALUES (1, 'tenant-a', 'r1', 'p-old', 'old', 0, 0);
INSERT INTO units (id, project_id, code, name, ttl_days, created_at, updated_at)
    VALUES (1, 1, 'u-old', 'old', 30, 0, 0);
INSERT INTO unit_indexes (unit_id, full_text, created_at, updated_at) VALUES (1, 1, 0, 0);
INSERT INTO index_fields (unit_id, position, field_name, data_type) VALUES
    (1, 0, 'latency', 'double'), (1, 1, 'path', 'text');
UPDATE counters SET value = 1 WHERE name = 'arrival';
)sql")));
    for (const auto& line : lines) {
        auto record = *parseRecord(line);
        std::int64_t id = firstKeyOf(record.timeMs);
        ASSERT_TRUE(
            Succeeded(c.run("INSERT INTO records (id, unit_id, arrival, body) VALUES (?1, 1, 1, ?2)", {id, line})));
        ASSERT_TRUE(Succeeded(c.run("INSERT INTO record_text (rowid, unit, text) VALUES (?1, 'u1', ?2)",
                                    {id, std::string_view(record.text)})));
        for (const auto& member : record.members) {
            if (member.path == "latency" && member.isNumber) {
                ASSERT_TRUE(
                    Succeeded(c.run("INSERT INTO field_numbers VALUES (1, 'latency', ?1, ?2)", {member.number, id})));
            }
            if (member.path == "path" && !member.isNumber) {
                ASSERT_TRUE(Succeeded(c.run("INSERT INTO field_texts VALUES (1, 'path', ?1, ?2)",
                                            {std::string_view(member.text), id})));
            }
        }
    }
    ASSERT_TRUE(Succeeded(c.script("PRAGMA user_version = 4")));
}

TEST(StorageUpgradeTest, ADatabaseOfSchema4KeepsEveryRecordFindable) {
    const std::vector<std::string> lines = {
        R"({"time":1714560001,"n":1,"msg":"disk full","latency":5,"path":"/"})",
        R"({"time":1714560002,"n":2,"msg":"request done","latency":250,"path":"/api/users"})",
        R"({"time":1714560003,"n":3,"msg":"disk slow","latency":999,"path":"/api/orders"})",
        R"({"time":1714560004,"n":4,"msg":"no fields"})",
    };
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "old.db").string();
    writeSchema4Database(path, lines);
    if (::testing::Test::HasFatalFailure()) return;

    auto opened = Database::open(path);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto& db = **opened;
    Store store(db);
    const Scope scope{"tenant-a", "r1"};
    struct Case {
        const char* query;
        std::vector<int> found;
    };
    const Case cases[] = {
        {"", {1, 2, 3, 4}},       {"disk", {1, 3}},          {"latency>=250", {2, 3}}, {"latency<0", {}},
        {"path:\"/\"", {1}},      {"path:/api*", {2, 3}},    {"disk OR latency>900", {1, 3}},
        {"NOT disk", {2, 4}},
    };
    for (const auto& c : cases) {
        auto parsed = *parseQuery(c.query);
        LogSearch search{1714560000, 1714560100, parsed ? &*parsed : nullptr, false, 100, std::nullopt, std::nullopt};
        auto page = LogSearcher(db).search(scope, "p-old", "u-old", search);
        ASSERT_TRUE(page.ok()) << c.query << ": " << page.error().message;
        std::vector<int> found;
        for (const auto& body : page->records) found.push_back(Json::parse(body).value("n", -1));
        EXPECT_EQ(found, c.found) << c.query;
    }
    // The summary reads every record of the unit, and the complement of a condition, from the lists
    // of the unit's keys the upgrade writes.
    auto summaryTotal = [&](const char* text) {
        auto parsed = *parseQuery(text);
        FacetSearch summary{1714560000, 1714560100, parsed ? &*parsed : nullptr, 60, 5};
        auto facets = summarizeLogs(db, scope, "p-old", "u-old", summary);
        return facets.ok() ? facets->total : -1;
    };
    EXPECT_EQ(summaryTotal(""), 4);
    EXPECT_EQ(summaryTotal("NOT latency>=250"), 2);
    // The upgrade counts each unit's records, and new ones add to the count.
    using Counts = std::vector<std::pair<std::string, std::int64_t>>;
    EXPECT_EQ(*store.unitRecordCounts(scope, "p-old"), Counts({{"u-old", 4}}));
    // New records after the upgrade join the old ones.
    ASSERT_TRUE(store.ingest(scope, "u-old", R"({"time":1714560005,"n":5,"msg":"disk gone","latency":1000})").ok());
    EXPECT_EQ(*store.unitRecordCounts(scope, "p-old"), Counts({{"u-old", 5}}));
    auto parsed = *parseQuery("latency>900");
    LogSearch search{1714560000, 1714560100, &*parsed, false, 100, std::nullopt, std::nullopt};
    EXPECT_EQ(LogSearcher(db).search(scope, "p-old", "u-old", search)->records.size(), 2u);
    EXPECT_EQ(summaryTotal(""), 5);
    ASSERT_TRUE(store.deleteUnit(scope, "p-old", "u-old").ok());
    // A unit's removal leaves neither full text nor key lists behind.
    auto remaining = db.read([](Connection& c) -> Result<std::int64_t> {
        std::int64_t count = -1;
        if (auto ran = c.run("SELECT (SELECT count(*) FROM record_text WHERE record_text MATCH 'disk')"
                             " + (SELECT count(*) FROM unit_keys)",
                             {}, [&](const Row& row) { count = row.integer(0); }); !ran) {
            return storageFailure(ran.error());
        }
        return count;
    });
    ASSERT_TRUE(remaining.ok());
    EXPECT_EQ(*remaining, 0);
    EXPECT_TRUE(Succeeded(db.close()));
}

}  // namespace
}  // namespace local::testing
