/*
 * Keeps the comparison table and answers lookups on it, by enum value or by query text, and reads
 * the numbers that queries compare with. Lookup by value is plain indexing, so it depends on the
 * row order, which is checked at compile time.
 */
#include "local/search/comparison.h"

#include <array>
#include <charconv>
#include <cmath>

namespace local {

namespace {

// In the order of the enum, so that a comparison finds its row by its value.
constexpr std::array<ComparisonRule, 5> rules = {{
    {Comparison::Equal, ":", "=", false, true},
    {Comparison::Less, "<", "<", true, false},
    {Comparison::LessOrEqual, "<=", "<=", true, false},
    {Comparison::Greater, ">", ">", true, false},
    {Comparison::GreaterOrEqual, ">=", ">=", true, false},
}};

constexpr bool inEnumOrder() {
    for (std::size_t at = 0; at < rules.size(); ++at) {
        if (static_cast<std::size_t>(rules[at].comparison) != at) return false;
    }
    return true;
}
// Swapping two rows stops the build here; otherwise ruleOf would quietly return another
// comparison's operator.
static_assert(inEnumOrder(), "the rows of the comparisons follow the order of the enum");

}  // namespace

std::span<const ComparisonRule> comparisonRules() { return rules; }

const ComparisonRule& ruleOf(Comparison comparison) { return rules[static_cast<std::size_t>(comparison)]; }

// For "<=5" both "<" and "<=" match and the longer wins, whatever the row order. Null when no
// comparison begins the text.
const ComparisonRule* comparisonAt(std::string_view text) {
    const ComparisonRule* found = nullptr;
    for (const auto& rule : rules) {
        if (text.starts_with(rule.queryText) && (!found || rule.queryText.size() > found->queryText.size())) {
            found = &rule;
        }
    }
    return found;
}

bool beginsComparison(char c) {
    for (const auto& rule : rules) {
        if (rule.queryText.front() == c) return true;
    }
    return false;
}

std::string quotedComparison(Comparison comparison) {
    std::string quoted = "'";
    quoted.append(ruleOf(comparison).queryText).push_back('\'');
    return quoted;
}

// The whole text must be used up: "12ms" stops at "m" and is refused, as is "1e999", which
// overflows.
std::optional<double> queryNumber(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace local
