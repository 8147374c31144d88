// Record bodies as stored: text until the unit has a dictionary, compressed frames after, and every
// byte read back as it came, on any connection, also after a unit's id is used again.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "local/storage/background_work.h"
#include "local/storage/db.h"
#include "local/storage/store.h"
#include "local/succeeded.h"
#include "support/temp_dir.h"

namespace local::testing {
namespace {

const Scope scope{"tenant-a", "r1"};
constexpr std::int64_t baseTime = 1714560000;

// Records of one shape, enough to train a unit's dictionary, `first` to `first + count - 1`
// seconds past baseTime.
std::string accessLines(int first, int count, const std::string& shape = "GET") {
    std::string lines;
    for (int n = first; n < first + count; ++n) {
        lines += R"({"time":)" + std::to_string(baseTime + n) + R"(,"level":"info","method":")" + shape +
                 R"(","path":"/api/items/)" + std::to_string(n % 37) + R"(","status":200,"latency":)" +
                 std::to_string(n % 1000) + "}\n";
    }
    return lines;
}

// Lines that test the bytes: escapes, raw multi-byte text, blanks inside, a long line and a tiny one.
std::vector<std::string> awkwardLines(std::int64_t time) {
    const std::string at = std::to_string(time);
    return {
        R"({"time":)" + at + R"(,"msg":"naïve café – 日志 🚀","path":"/api/items/1"})",
        R"({"time":)" + at + R"(,"msg":"tab\there, quote \" and \\ and \u00e9 and \ud83d\ude80"})",
        R"({"time":)" + at + R"(,  "spaced" :  [ 1 , 2.50 , -0e0 ] ,"nested":{"a":{"b":null}}})",
        R"({"time":)" + at + R"(,"msg":")" + std::string(200000, 'x') + "\"}",
        R"({"time":)" + at + "}",
    };
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

std::vector<std::string> splitLines(const std::string& lines) {
    std::vector<std::string> out;
    for (std::size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(lines.substr(start, end - start));
    }
    return out;
}

struct StoredRecord {
    std::string type;  // "text" or "blob"
    std::string body;  // as read back
};

// Every record of a unit, oldest first, read on `c`.
std::vector<StoredRecord> storedRecords(Connection& c, std::int64_t unitId) {
    std::vector<StoredRecord> records;
    auto ran = c.run("SELECT typeof(body), record_body(body) FROM records WHERE unit_id = ?1 ORDER BY id", {unitId},
                     [&](const Row& row) { records.push_back({row.text(0), row.text(1)}); });
    EXPECT_TRUE(Succeeded(ran));
    return records;
}

class RecordBodiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Database::open((dir.path() / "bodies.db").string());
        ASSERT_TRUE(opened.ok()) << opened.error();
        db = std::move(*opened);
        store = std::make_unique<Store>(*db);
        auto project = store->createProject(scope, "p", "");
        ASSERT_TRUE(project.ok());
        projectCode = project->code;
    }

    Unit makeUnit(const std::string& name = "u") {
        auto unit = store->createUnit(scope, projectCode, name, 30, "", Json::object());
        EXPECT_TRUE(unit.ok());
        return *unit;
    }

    Connection reader() {
        auto opened = Connection::open((dir.path() / "bodies.db").string(), SQLITE_OPEN_READONLY);
        EXPECT_TRUE(opened.ok());
        return std::move(*opened);
    }

    testsupport::TempDir dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<Store> store;
    std::string projectCode;
};

TEST_F(RecordBodiesTest, EveryBodyReadsBackAsStoredBeforeAndAfterTheUnitHasADictionary) {
    const Unit unit = makeUnit();
    // Before the dictionary: a batch too small to train one. Then a batch that trains it part
    // way through, and the same awkward lines again, now compressed.
    const auto early = awkwardLines(baseTime);
    const std::string training = accessLines(1, 1500);
    const auto late = awkwardLines(baseTime + 2000);
    for (const std::string& batch : {joined(early), training, joined(late)}) {
        ASSERT_TRUE(store->ingest(scope, unit.code, batch).ok());
    }
    std::vector<std::string> expected = early;
    for (auto& line : splitLines(training)) expected.push_back(line);
    expected.insert(expected.end(), late.begin(), late.end());

    auto c = reader();
    const auto stored = storedRecords(c, unit.id);
    ASSERT_EQ(stored.size(), expected.size());
    for (std::size_t at = 0; at < stored.size(); ++at) {
        ASSERT_EQ(stored[at].body, expected[at]) << "record " << at;
    }
    // What was stored how: the first records as text; once the dictionary is trained, during the
    // second batch, every record as a frame, but for a tiny one that gains nothing.
    std::size_t firstFrame = 0;
    while (firstFrame < stored.size() && stored[firstFrame].type == "text") ++firstFrame;
    EXPECT_GT(firstFrame, early.size());
    EXPECT_LT(firstFrame, early.size() + 1500);
    const std::size_t lateStart = stored.size() - late.size();
    for (std::size_t at = firstFrame; at < lateStart; ++at) EXPECT_EQ(stored[at].type, "blob") << "record " << at;
    const std::vector<std::string> lateTypes = {"blob", "blob", "blob", "blob", "text"};
    for (std::size_t at = 0; at < late.size(); ++at) EXPECT_EQ(stored[lateStart + at].type, lateTypes[at]) << at;
}

TEST_F(RecordBodiesTest, AUnitIdUsedAgainNeverReadsWithTheOldUnitsDictionary) {
    const Unit first = makeUnit();
    ASSERT_TRUE(store->ingest(scope, first.code, accessLines(1, 1100, "GET")).ok());
    // This connection reads, and keeps, the first unit's dictionary.
    auto c = reader();
    ASSERT_EQ(storedRecords(c, first.id).back().type, "blob");

    ASSERT_TRUE(store->deleteUnit(scope, projectCode, first.code).ok());
    // The unit's row goes once its records are removed behind.
    for (;;) {
        auto more = runWorkStep(*db);
        ASSERT_TRUE(more.ok()) << more.error().message;
        if (!*more) break;
    }
    const Unit second = makeUnit();
    ASSERT_EQ(second.id, first.id) << "the case needs the unit id used again";
    const std::string lines = accessLines(1, 1100, "DELETE");
    ASSERT_TRUE(store->ingest(scope, second.code, lines).ok());

    const auto expected = splitLines(lines);
    const auto stored = storedRecords(c, second.id);
    ASSERT_EQ(stored.size(), expected.size());
    EXPECT_EQ(stored.back().type, "blob");
    for (std::size_t at = 0; at < stored.size(); ++at) ASSERT_EQ(stored[at].body, expected[at]) << "record " << at;
}

TEST_F(RecordBodiesTest, ADictionaryOfARefusedBatchIsNotUsedForTheNextOne) {
    // The refused batch trains a dictionary before its bad line; its id is drawn again by the next.
    // A long batch has bodies compressed ahead of its writer with that dictionary, which go too.
    for (int count : {1100, 7000}) {
        const Unit unit = makeUnit("u" + std::to_string(count));
        ASSERT_FALSE(store->ingest(scope, unit.code, accessLines(1, count, "GET") + "not a record\n").ok());
        const std::string lines = accessLines(1, count, "DELETE");
        ASSERT_TRUE(store->ingest(scope, unit.code, lines).ok());

        auto c = reader();
        const auto expected = splitLines(lines);
        const auto stored = storedRecords(c, unit.id);
        ASSERT_EQ(stored.size(), expected.size()) << count;
        EXPECT_EQ(stored.back().type, "blob") << count;
        for (std::size_t at = 0; at < stored.size(); ++at) {
            ASSERT_EQ(stored[at].body, expected[at]) << count << ", record " << at;
        }
    }
}

TEST_F(RecordBodiesTest, BodiesCompressedAheadOfTheWriterAreTheBytesTheWriterMakes) {
    // A long batch trains the dictionary in its first lines and has the later ones compressed
    // while earlier ones are stored; awkward lines sit far into it. The same lines stored again
    // in a short batch, by the writer alone, must give the same frames.
    const Unit unit = makeUnit();
    const auto awkward = awkwardLines(baseTime + 9000);
    const std::string longBatch = accessLines(1, 9000) + joined(awkward) + accessLines(9001, 1000);
    ASSERT_TRUE(store->ingest(scope, unit.code, longBatch).ok());
    const std::string shortBatch = joined(awkward) + accessLines(9001, 1000);
    ASSERT_TRUE(store->ingest(scope, unit.code, shortBatch).ok());

    // Every record as stored and as read back, batch after batch, in the order of its lines.
    struct Stored {
        std::int64_t arrival;
        std::string type, body, bytes;
    };
    std::vector<Stored> stored;
    auto c = reader();
    auto ran = c.run("SELECT arrival, typeof(body), record_body(body), hex(body) FROM records WHERE unit_id = ?1"
                     " ORDER BY arrival, id",
                     {unit.id}, [&](const Row& row) {
                         stored.push_back({row.integer(0), row.text(1), row.text(2), row.text(3)});
                     });
    ASSERT_TRUE(Succeeded(ran));
    std::vector<std::string> expected = splitLines(longBatch);
    const auto again = splitLines(shortBatch);
    expected.insert(expected.end(), again.begin(), again.end());
    ASSERT_EQ(stored.size(), expected.size());
    for (std::size_t at = 0; at < expected.size(); ++at) ASSERT_EQ(stored[at].body, expected[at]) << "record " << at;
    EXPECT_EQ(stored[9000].type, "blob");
    EXPECT_EQ(stored[9000 + awkward.size() - 1].type, "text") << "the tiny line gains nothing";

    // The bytes of each body of the short batch, from the long one and from the short one.
    std::map<std::string, std::string> ahead;
    for (const auto& record : stored) {
        if (record.arrival == stored.front().arrival) ahead.emplace(record.body, record.bytes);
    }
    std::size_t compared = 0;
    for (const auto& record : stored) {
        if (record.arrival == stored.front().arrival) continue;
        ASSERT_EQ(ahead.at(record.body), record.bytes) << record.body;
        ++compared;
    }
    EXPECT_EQ(compared, 1000 + awkward.size());
}

TEST_F(RecordBodiesTest, ABodyWhoseDictionaryIsGoneIsAnErrorNotOtherBytes) {
    const Unit unit = makeUnit();
    ASSERT_TRUE(store->ingest(scope, unit.code, accessLines(1, 1100)).ok());
    auto c = reader();
    auto writer = Connection::open((dir.path() / "bodies.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(Succeeded(writer->run("DELETE FROM record_dictionaries")));
    auto ran = c.run("SELECT record_body(body) FROM records WHERE typeof(body) = 'blob'");
    ASSERT_FALSE(ran.ok());
    EXPECT_NE(ran.error().find("cannot be read back"), std::string::npos) << ran.error();
}

}  // namespace
}  // namespace local::testing
