// The query language of ravix-local's log search.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local/search/search_query.h"

namespace {

// Depth and number of conditions of a parsed query, which the parser bounds.
void measure(const local::QueryNode& node, std::size_t depth, std::size_t& deepest,
             std::size_t& conditions) {
    deepest = depth > deepest ? depth : deepest;
    // Only leaves count: an And over a Term and a Not over a Field makes 2 conditions, from four
    // nodes.
    if (node.kind == local::QueryNode::Kind::Term || node.kind == local::QueryNode::Kind::Field) {
        ++conditions;
    }
    // A lone operand must stand in the tree by itself, so an And or Or with one child, or none, is
    // a parser error.
    if ((node.kind == local::QueryNode::Kind::And || node.kind == local::QueryNode::Kind::Or) &&
        node.children.size() < 2) {
        std::abort();
    }
    if (node.kind == local::QueryNode::Kind::Not && node.children.size() != 1) std::abort();
    // Recursion goes one call deeper per level, so the stack holds only while the parser bounds
    // nesting.
    for (const local::QueryNode& child : node.children) measure(child, depth + 1, deepest, conditions);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = local::parseQuery(text);
    if (!parsed) {
        // A refusal must say why and where; positions count from 1, so 0 means none was set.
        if (parsed.error().message.empty() || parsed.error().position == 0) std::abort();
        return 0;
    }
    // Text can parse well and still hold no query; there is then no root to measure or describe.
    if (!*parsed) return 0;
    std::size_t deepest = 0;
    std::size_t conditions = 0;
    measure(**parsed, 1, deepest, conditions);
    if (conditions > local::maxQueryConditions) std::abort();
    if (local::describeQuery(**parsed).empty()) std::abort();
    return 0;
}
