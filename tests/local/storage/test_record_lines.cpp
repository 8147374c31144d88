// Storing long streams of record lines, which are read ahead on a thread of their own: every
// record and every field value arrives, and a bad line far into the stream refuses all of it.

#include <gtest/gtest.h>

#include "local/storage/db.h"
#include "local/storage/store.h"

namespace local::testing {
namespace {

const Scope scope{"tenant-a", "r1"};

// Lines of n records a second apart, a blank line after every thousandth; `bad` (from 1) names a
// line that is not a record, 0 none.
std::string recordLines(int n, int bad = 0) {
    std::string lines;
    int number = 0;
    for (int i = 0; i < n; ++i) {
        if (++number == bad) lines += "{\"time\":1714560000, oops\n";
        lines += R"({"time":)" + std::to_string(1714560000 + i) + R"(,"n":)" + std::to_string(i) + "}\n";
        if (i % 1000 == 999) {
            lines += "\n";
            ++number;
        }
    }
    return lines;
}

class RecordLinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Database::open(":memory:");
        ASSERT_TRUE(opened.ok()) << opened.error();
        db_ = std::move(*opened);
        store_ = std::make_unique<Store>(*db_);
        auto project = store_->createProject(scope, "p", "");
        ASSERT_TRUE(project.ok());
        auto unit = store_->createUnit(scope, project->code, "u", 30, "", Json::object());
        ASSERT_TRUE(unit.ok());
        unitCode_ = unit->code;
        ASSERT_TRUE(store_->createIndex(scope, project->code, unit->code, true, {{"n", "double"}}).ok());
    }

    // Records stored, and record keys the field values of n list.
    std::pair<std::int64_t, std::int64_t> counts() {
        auto counted = db_->read([](Connection& c) -> Result<std::pair<std::int64_t, std::int64_t>> {
            std::pair<std::int64_t, std::int64_t> found;
            auto ran = c.run("SELECT (SELECT count(*) FROM records),"
                             " (SELECT count(*) FROM field_numbers f, record_ids(f.ids))",
                             {}, [&](const Row& row) { found = {row.integer(0), row.integer(1)}; });
            if (!ran) return storageFailure(ran.error());
            return found;
        });
        EXPECT_TRUE(counted.ok());
        return counted.ok() ? *counted : std::pair<std::int64_t, std::int64_t>{-1, -1};
    }

    std::unique_ptr<Database> db_;
    std::unique_ptr<Store> store_;
    std::string unitCode_;
};

TEST_F(RecordLinesTest, EveryRecordOfALongStreamIsStoredWithItsFieldValues) {
    auto stored = store_->ingest(scope, unitCode_, recordLines(10000));
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(*stored, 10000);
    EXPECT_EQ(counts(), std::make_pair(std::int64_t{10000}, std::int64_t{10000}));
}

TEST_F(RecordLinesTest, ABadLineFarIntoTheStreamRefusesAllOfItByItsNumber) {
    // Blank lines count: line 7000 of the text is the bad one, after six blank ones.
    for (int bad : {1, 2049, 7000}) {
        auto stored = store_->ingest(scope, unitCode_, recordLines(10000, bad));
        ASSERT_FALSE(stored.ok()) << bad;
        EXPECT_EQ(stored.error().code, "InvalidRecord");
        EXPECT_EQ(stored.error().message.rfind("line " + std::to_string(bad) + ": not valid JSON", 0), 0u)
            << stored.error().message;
        EXPECT_EQ(stored.error().details, Json({{"line", bad}}));
        EXPECT_EQ(counts(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    }
}

}  // namespace
}  // namespace local::testing
