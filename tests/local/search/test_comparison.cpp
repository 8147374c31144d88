// The comparisons of field conditions, each row of their table through every part that reads it:
// the parser and describeQuery, the SQL operator, and the plans that compare a field's values.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "local/search/comparison.h"
#include "local/search/search.h"
#include "local/search/search_facets.h"
#include "local/search/search_query.h"
#include "local/storage/db.h"
#include "local/storage/store.h"
#include "local/succeeded.h"
#include "support/temp_dir.h"

namespace local::testing {
namespace {

// What a comparison says of a value against 2, for the values 1, 2 and 3. Written from the names
// of the comparisons, not from their table: a new comparison stops the build here (-Wswitch) until
// its meaning is given.
std::array<bool, 3> meaningAgainstTwo(Comparison comparison) {
    switch (comparison) {
        case Comparison::Equal: return {false, true, false};
        case Comparison::Less: return {true, false, false};
        case Comparison::LessOrEqual: return {true, true, false};
        case Comparison::Greater: return {false, false, true};
        case Comparison::GreaterOrEqual: return {false, true, true};
    }
    ADD_FAILURE() << "a comparison without a meaning: " << static_cast<int>(comparison);
    return {};
}

TEST(ComparisonTest, EachParsesFromItsTextAndDescribesBackToIt) {
    for (const auto& rule : comparisonRules()) {
        const std::string text(rule.queryText);
        auto parsed = parseQuery("latency" + text + "250");
        ASSERT_TRUE(parsed.ok() && *parsed) << text;
        const QueryNode& node = **parsed;
        EXPECT_EQ(node.kind, QueryNode::Kind::Field) << text;
        EXPECT_EQ(node.comparison, rule.comparison) << text;
        EXPECT_EQ(node.text, "latency") << text;
        EXPECT_EQ(node.value, "250") << text;
        // What describeQuery writes reads back as the same condition.
        const std::string described = describeQuery(node);
        EXPECT_EQ(described.substr(0, 7 + text.size()), "latency" + text) << text;
        auto again = parseQuery(described);
        ASSERT_TRUE(again.ok() && *again) << described;
        EXPECT_EQ((*again)->comparison, rule.comparison) << described;
        EXPECT_EQ(describeQuery(**again), described);
        // Spaced out, inside a group, beside another comparison.
        auto spaced = parseQuery("(a latency " + text + " 250)");
        ASSERT_TRUE(spaced.ok() && *spaced) << text;
        EXPECT_EQ(describeQuery(**spaced), "(AND \"a\" " + described + ")");
    }
}

TEST(ComparisonTest, EachTakesTheValuesItsRowSays) {
    for (const auto& rule : comparisonRules()) {
        const std::string text(rule.queryText);
        auto word = parseQuery("path" + text + "abc*");
        if (rule.takesNumber) {
            ASSERT_FALSE(word.ok()) << text;
            EXPECT_EQ(word.error().position, 5 + text.size()) << text;
            EXPECT_EQ(word.error().message, "a number is due after the comparison") << text;
        } else {
            ASSERT_TRUE(word.ok() && *word) << text << ": " << (word.ok() ? "" : word.error().message);
            EXPECT_TRUE((*word)->prefix) << text;
            EXPECT_EQ((*word)->value, "abc") << text;
        }
        // Nothing after it: the fault is the comparison itself.
        auto bare = parseQuery("path" + text);
        ASSERT_FALSE(bare.ok()) << text;
        EXPECT_EQ(bare.error().position, 5u) << text;
        // A comparison with no field before it.
        auto alone = parseQuery(text + "1");
        ASSERT_FALSE(alone.ok()) << text;
        EXPECT_EQ(alone.error().position, 1u) << text;
        EXPECT_EQ(alone.error().message.rfind("only a field name may stand before ", 0), 0u) << alone.error().message;
    }
}

TEST(ComparisonTest, EachSqlOperatorAppliesItsComparisonToNumbers) {
    auto opened = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto& c = *opened;
    for (const auto& rule : comparisonRules()) {
        const auto meaning = meaningAgainstTwo(rule.comparison);
        for (int value = 1; value <= 3; ++value) {
            std::optional<bool> holds;
            EXPECT_TRUE(Succeeded(c.run("SELECT ?1 " + std::string(rule.sqlOperator) + " ?2",
                                        {double(value), 2.0}, [&](const Row& row) { holds = row.integer(0) != 0; })));
            EXPECT_EQ(holds, meaning[value - 1]) << value << " " << rule.sqlOperator << " 2";
        }
    }
}

// A unit with a double field n (1 once, 2 twice, 3 four times) and a text field level, every
// record holding the word "disk", its records searched and summed up.
class ComparisonPlanTest : public ::testing::Test {
protected:
    static constexpr std::int64_t t0 = 1714560000;
    static constexpr std::array<std::int64_t, 3> recordsOf = {1, 2, 4};  // of n = 1, 2 and 3

    void SetUp() override {
        auto opened = Database::open((dir_.path() / "comparisons.db").string());
        ASSERT_TRUE(opened.ok()) << opened.error();
        db_ = std::move(*opened);
        Store store(*db_);
        project_ = store.createProject(scope_, "p", "")->code;
        unit_ = store.createUnit(scope_, project_, "u", 30, "", Json::object())->code;
        ASSERT_TRUE(store.createIndex(scope_, project_, unit_, true, {{"level", "text"}, {"n", "double"}}).ok());
        std::string lines;
        std::int64_t second = 0;
        for (int n = 1; n <= 3; ++n) {
            for (std::int64_t copy = 0; copy < recordsOf[n - 1]; ++copy) {
                lines += R"({"time":)" + std::to_string(t0 + second++) + R"(,"msg":"disk","n":)" + std::to_string(n) +
                         R"(,"level":")" + (n == 2 ? "warn" : "info") + "\"}\n";
            }
        }
        ASSERT_TRUE(store.ingest(scope_, unit_, lines).ok());
    }

    // The records a query finds: by a search page, and by the summary, which reads the indexes alone.
    std::pair<Result<std::int64_t>, Result<std::int64_t>> counts(const std::string& query) {
        auto parsed = parseQuery(query);
        EXPECT_TRUE(parsed.ok() && *parsed) << query;
        const QueryNode* node = parsed.ok() && *parsed ? &**parsed : nullptr;
        LogSearch search{t0, t0 + 3600, node, false, 100, std::nullopt, std::nullopt};
        auto page = LogSearcher(*db_).search(scope_, project_, unit_, search);
        FacetSearch summary{t0, t0 + 3600, node, 6, 3};
        auto facets = summarizeLogs(*db_, scope_, project_, unit_, summary);
        auto found = page ? Result<std::int64_t>(static_cast<std::int64_t>(page->records.size()))
                          : Result<std::int64_t>(page.error());
        auto total = facets ? Result<std::int64_t>(facets->total) : Result<std::int64_t>(facets.error());
        return {found, total};
    }

    testsupport::TempDir dir_;
    std::unique_ptr<Database> db_;
    const Scope scope_{"tenant-a", "r1"};
    std::string project_, unit_;
};

TEST_F(ComparisonPlanTest, EachFindsTheRecordsItsMeaningSaysWhateverThePlan) {
    for (const auto& rule : comparisonRules()) {
        const auto meaning = meaningAgainstTwo(rule.comparison);
        std::int64_t expected = 0;
        for (std::size_t n = 0; n < meaning.size(); ++n) expected += meaning[n] ? recordsOf[n] : 0;
        const std::string condition = "n" + std::string(rule.queryText) + "2";
        // Alone, the field's value lists give the few candidates; beside a word, the full text
        // drives the search and the condition filters the records it finds.
        for (const std::string& query : {condition, "disk AND " + condition, "NOT NOT " + condition}) {
            auto [found, total] = counts(query);
            ASSERT_TRUE(found.ok() && total.ok()) << query;
            EXPECT_EQ(*found, expected) << query;
            EXPECT_EQ(*total, expected) << query;
        }
    }
}

TEST_F(ComparisonPlanTest, ATextFieldTakesOnlyTheComparisonsItsRowAllows) {
    for (const auto& rule : comparisonRules()) {
        // The value is a number, so that the parser takes it after every comparison.
        const std::string condition = "level" + std::string(rule.queryText) + "2";
        for (const std::string& query : {condition, "disk AND " + condition}) {
            auto [found, total] = counts(query);
            if (rule.comparesTexts) {
                ASSERT_TRUE(found.ok() && total.ok()) << query;
                EXPECT_EQ(*found, 0) << query;
                EXPECT_EQ(*total, 0) << query;
            } else {
                ASSERT_FALSE(found.ok()) << query;
                EXPECT_EQ(found.error().code, "QueryTypeMismatch") << query;
                EXPECT_NE(found.error().message.find("level is a text field"), std::string::npos) << query;
                EXPECT_EQ(found.error().details["position"], query.find("level") + 1) << query;
                ASSERT_FALSE(total.ok()) << query;
                EXPECT_EQ(total.error().code, "QueryTypeMismatch") << query;
            }
        }
    }
    for (const char* query : {"level:info", "disk AND level:info", "level:in*"}) {
        auto [found, total] = counts(query);
        ASSERT_TRUE(found.ok() && total.ok()) << query;
        EXPECT_EQ(*found, recordsOf[0] + recordsOf[2]) << query;
        EXPECT_EQ(*total, recordsOf[0] + recordsOf[2]) << query;
    }
}

}  // namespace
}  // namespace local::testing
