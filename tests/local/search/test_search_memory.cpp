// The memory budgets of summaries and searches: what a summary holds is counted and stays small
// however many records match, a summary past its own budget or past the one all searches share
// is refused with a message naming it, and one within budget answers exactly.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/search/search.h"
#include "local/search/search_facets.h"
#include "local/search/search_memory.h"
#include "local/storage/db.h"
#include "local/storage/store.h"
#include "support/temp_dir.h"

namespace local {
namespace {

constexpr std::int64_t firstSecond = 1714560000;
constexpr int recordCount = 6000;
const Scope scope{"tenant", "r1"};

// Record i, half a second after the one before: "alpha" in every third, "beta" in every fifth, a
// status cycling through four values.
std::string recordLine(int i) {
    static const int statuses[] = {200, 404, 500, 503};
    std::string words = std::string(i % 3 == 0 ? "alpha " : "") + (i % 5 == 0 ? "beta " : "") + "w" + std::to_string(i % 7);
    return R"({"time":)" + std::to_string(firstSecond + i / 2) + (i % 2 ? ".500" : "") + R"(,"status":)" +
           std::to_string(statuses[i % 4]) + R"(,"msg":")" + words + R"("})";
}

// What a query matches, counted record by record.
int matching(bool (*matches)(int)) {
    int found = 0;
    for (int i = 0; i < recordCount; ++i) found += matches(i);
    return found;
}

class SearchMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Database::open((dir.path() / "memory.db").string());
        ASSERT_TRUE(opened.ok()) << opened.error();
        db = std::move(*opened);
        Store store(*db);
        auto project = store.createProject(scope, "p", "");
        ASSERT_TRUE(project.ok());
        auto unit = store.createUnit(scope, project->code, "u", 30, "", Json::object());
        ASSERT_TRUE(unit.ok());
        projectCode = project->code;
        unitCode = unit->code;
        ASSERT_TRUE(store.createIndex(scope, projectCode, unitCode, true, {{"status", "double"}}).ok());
        // The later half first, so that the unit's key lists overlap as those of records that
        // arrive late do.
        for (int half : {1, 0}) {
            std::string lines;
            for (int i = half * recordCount / 2; i < (half + 1) * recordCount / 2; ++i) lines += recordLine(i) + "\n";
            ASSERT_TRUE(store.ingest(scope, unitCode, lines).ok());
        }
    }

    Result<LogFacets> summarize(const char* text, MemoryAccount* memory) {
        auto parsed = parseQuery(text);
        EXPECT_TRUE(parsed.ok()) << text;
        query = std::move(*parsed);
        // The field panel from the value lists, as for many matches, whatever their number.
        FacetSearch search{firstSecond, firstSecond + recordCount, query ? &*query : nullptr, 10, 4, 0};
        search.memory = memory;
        return summarizeLogs(*db, scope, projectCode, unitCode, search);
    }

    testsupport::TempDir dir;
    std::unique_ptr<Database> db;
    std::string projectCode, unitCode;
    std::optional<QueryNode> query;
};

TEST_F(SearchMemoryTest, ACostlySummaryWithinBudgetAnswersExactlyAndHoldsLittle) {
    struct Case {
        const char* query;
        bool (*matches)(int);
    };
    const Case cases[] = {
        {"a* OR b* OR w*", [](int) { return true; }},
        {"alpha OR beta", [](int i) { return i % 3 == 0 || i % 5 == 0; }},
        {"NOT alpha status>=500", [](int i) { return i % 3 != 0 && i % 4 >= 2; }},
        {"w3 OR status:404", [](int i) { return i % 7 == 3 || i % 4 == 1; }},
    };
    SearchMemory shared({128 * 1024, 128 * 1024});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        MemoryAccount memory(shared);
        auto summed = summarize(c.query, &memory);
        ASSERT_TRUE(summed.ok()) << summed.error().message;
        EXPECT_EQ(summed->total, matching(c.matches));
        std::int64_t bucketed = 0;
        for (const auto& bucket : summed->buckets) bucketed += bucket.count;
        EXPECT_EQ(bucketed, summed->total);
        // The first bucket's records, counted one by one: ten buckets of 600 seconds.
        int first = 0;
        for (int i = 0; i < 1200; ++i) first += c.matches(i);
        EXPECT_EQ(summed->buckets.front().count, first);
        // Counted, and a few bytes a record past the first blocks of storage, rather than the eight
        // a listed key takes in each of three lists, let alone a hash set of them.
        EXPECT_GT(memory.peak(), 0u);
        EXPECT_LT(memory.peak(), std::size_t{64 * 1024} + std::size_t{4} * recordCount);
    }
    EXPECT_EQ(shared.inUse(), 0u);
}

TEST_F(SearchMemoryTest, RefusesPastEitherBudgetNamingIt) {
    // Its own budget: far below what the keys of the range take.
    {
        SearchMemory shared({512, 1 << 20});
        MemoryAccount memory(shared);
        auto refused = summarize("alpha OR beta", &memory);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, "SearchMemoryLimit");
        EXPECT_EQ(refused.error().kind, FailureKind::Busy);
        EXPECT_NE(refused.error().message.find("--search-memory-limit"), std::string::npos) << refused.error().message;
        EXPECT_NE(refused.error().message.find("narrow"), std::string::npos) << refused.error().message;
        EXPECT_EQ(refused.error().details["budget"], "perSearch");
    }
    // The shared budget, held by another search: refused while it runs, answered once it is done.
    SearchMemory shared({1 << 20, 1 << 20});
    {
        MemoryAccount other(shared);
        ASSERT_TRUE(other.reserve((1 << 20) - 1024, "another search").ok());
        MemoryAccount memory(shared);
        auto refused = summarize("alpha OR beta", &memory);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, "SearchMemoryBusy");
        EXPECT_NE(refused.error().message.find("--search-memory-total"), std::string::npos) << refused.error().message;
        EXPECT_EQ(refused.error().details["budget"], "total");
    }
    MemoryAccount memory(shared);
    auto answered = summarize("alpha OR beta", &memory);
    ASSERT_TRUE(answered.ok()) << answered.error().message;
    EXPECT_EQ(answered->total, matching([](int i) { return i % 3 == 0 || i % 5 == 0; }));
}

}  // namespace
}  // namespace local
