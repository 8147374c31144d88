// The query language of log searches: what each query parses to, and where a wrong one is refused.

#include <gtest/gtest.h>

#include "local/search/search_query.h"

namespace local {
namespace {

// Each case compares the tree as describeQuery writes it, so a single string checks grouping,
// order, quoting and prefix marks. The cases fix NOT as binding tightest, then AND, then OR, with
// terms side by side joined as by AND: "a OR b c" gives (OR "a" (AND "b" "c")).
TEST(SearchQueryTest, ParsesIntoGroupsWithPrecedence) {
    struct Case {
        const char* query;
        const char* parsed;  // "" for the empty query
    };
    const Case cases[] = {
        {"", ""},
        {" \t ", ""},
        {"error", R"("error")"},
        {"Error timeout", R"((AND "Error" "timeout"))"},
        {"a AND b OR c", R"((OR (AND "a" "b") "c"))"},
        {"a OR b c", R"((OR "a" (AND "b" "c")))"},
        {"a or not b", R"((OR "a" (NOT "b")))"},
        {"NOT NOT a", R"((NOT (NOT "a")))"},
        {"not a b", R"((AND (NOT "a") "b"))"},
        {"(a OR b) AND c", R"((AND (OR "a" "b") "c"))"},
        {"((a))", R"("a")"},
        {R"("connection reset" err*)", R"((AND "connection reset" "err"*))"},
        {R"("say \"hi\" \\ now")", R"("say \"hi\" \\ now")"},
        {R"("AND" "or")", R"((AND "AND" "or"))"},
        {"status:500", R"(status:"500")"},
        {"status : 500", R"(status:"500")"},
        {R"(path:"/a b")", R"(path:"/a b")"},
        {"path:/api*", R"(path:"/api"*)"},
        {"path:*", R"(path:""*)"},
        {"status:NOT", R"(status:"NOT")"},
        {"latency>=250.5", "latency>=250.5"},
        {"latency<-3 latency>1e3", "(AND latency<-3 latency>1e3)"},
        {"http.status<=404", "http.status<=404"},
        {"user@host-1:x", R"(user@host-1:"x")"},
        {"日志 NOT 错误", R"((AND "日志" (NOT "错误")))"},
        {"a b OR (c d) NOT e:f", R"((OR (AND "a" "b") (AND (AND "c" "d") (NOT e:"f"))))"},
    };
    for (const auto& c : cases) {
        auto parsed = parseQuery(c.query);
        ASSERT_TRUE(parsed.ok())
            << c.query << ": " << parsed.error().message;
        // An empty or blank query parses successfully but yields no node, so the node must be
        // tested before it is dereferenced.
        const auto& node = *parsed;
        EXPECT_EQ(node ? describeQuery(*node) : "", c.parsed) << c.query;
    }
}

// Positions count characters from 1, not bytes: the stray ')' in "日志 错误)" is at 6, though 13 bytes
// come before it. A fault at the end of the query is placed one past its last character, as 6 for
// "a AND".
TEST(SearchQueryTest, RefusesWithTheCharacterPositionOfTheFault) {
    struct Case {
        std::string query;
        std::size_t position;
        const char* says;
    };
    // One level more than the 32 allowed, so the fault falls on the 33rd '('.
    std::string deep = std::string(33, '(') + "a" + std::string(33, ')');
    std::string nots;
    // Each "NOT " takes four characters, so the 33rd starts at 32 * 4 + 1 = 129.
    for (int i = 0; i < 33; ++i) nots += "NOT ";
    std::string manyTerms;
    // Terms t0 to t64 make 65, and the first one over the limit, t64, is where the fault is
    // expected.
    for (int i = 0; i < 65; ++i) manyTerms += "t" + std::to_string(i) + " ";
    // A missing number is reported at the comparison (8 in "latency>="), a wrong one at the value
    // itself (10 in "latency>=abc").
    const Case cases[] = {
        {"(a OR b", 8, "')' is due here to close the '(' at position 1"},
        {"a (b (c) d", 11, "close the '(' at position 3"},
        {"a OR b)", 7, "closes no '('"},
        {"a AND", 6, "the query ends"},
        {"a OR", 5, "the query ends"},
        {"NOT", 4, "the query ends"},
        {"OR a", 1, "is due here"},
        {"a AND AND b", 7, "is due here"},
        {"()", 2, "is due here"},
        {"\"abc", 1, "not closed"},
        {"x \"abc\\\"", 3, "not closed"},
        {"status=500", 7, "use ':'"},
        {"status:", 7, "a value is due after ':'"},
        {"status:)", 8, "a value is due after ':'"},
        {"latency>=abc", 10, "a number is due"},
        {"latency>=", 8, "a number is due"},
        {"latency>\"5\"", 9, "a number is due"},
        {"a/b:c", 1, "is not a field name"},
        {"*", 1, "'*' needs"},
        {": a", 1, "only a field name may stand before ':'"},
        {"a:b:c", 4, "only a field name may stand before ':'"},
        {"\"a\">3", 4, "only a field name may stand before a comparison"},
        {"日志 错误)", 6, "closes no '('"},
        {deep, 33, "nests deeper than 32"},
        {nots + "a", 129, "nests deeper than 32"},
        {manyTerms, manyTerms.find("t64") + 1, "more than 64"},
        {std::string(4097, 'a'), 4097, "longer than 4096"},
    };
    for (const auto& c : cases) {
        auto parsed = parseQuery(c.query);
        ASSERT_FALSE(parsed.ok()) << c.query;
        const auto& error = parsed.error();
        EXPECT_EQ(error.position, c.position) << c.query << ": " << error.message;
        // Only a fragment of the message is compared, so the wording around it may change.
        EXPECT_NE(error.message.find(c.says), std::string::npos) << c.query << ": " << error.message;
    }
}

TEST(SearchQueryTest, NodesCarryTheirCharacterPositions) {
    auto parsed = parseQuery("日志 (status:500 OR NOT x)");
    ASSERT_TRUE(parsed.ok());
    const QueryNode& root = **parsed;
    // The two terms side by side make an AND at the root; its size is checked before the children
    // are indexed.
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[0].position, 1u);
    // Parentheses add no node of their own, so the second child is the OR itself.
    const QueryNode& either = root.children[1];
    EXPECT_EQ(either.children[0].position, 5u);   // status
    EXPECT_EQ(either.children[1].position, 19u);  // NOT
    EXPECT_EQ(either.children[1].children[0].position, 23u);
}

}  // namespace
}  // namespace local
