#pragma once
// The comparisons of field conditions, in one table: how a query writes each, the SQL operator
// that applies it, and what it compares. The parser, the planner and the key readers take them
// from here alone, so a new comparison is one row.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace local {

// How a field condition compares.
enum class Comparison { Equal, Less, LessOrEqual, Greater, GreaterOrEqual };

// One comparison as each part of the search sees it.
struct ComparisonRule {
    Comparison comparison;
    std::string_view queryText;    // how a query writes it between the field and the value
    std::string_view sqlOperator;  // the SQL operator between a stored value and the bound one
    // The query writes a number after it (checked while parsing); otherwise any word or quoted
    // text, a word ending in "*" for the values it begins.
    bool takesNumber;
    // Text fields may be compared so; double fields take every comparison, on numbers only.
    bool comparesTexts;
};

// Every comparison, one row each.
std::span<const ComparisonRule> comparisonRules();

// The row of a comparison.
const ComparisonRule& ruleOf(Comparison comparison);

// The comparison whose query text begins `text`, the longest when several do ("<=" over "<").
const ComparisonRule* comparisonAt(std::string_view text);

// True for a character that begins a comparison in a query: it ends the word before it.
bool beginsComparison(char c);

// A comparison's query text in single quotes, as messages show it: "':'".
std::string quotedComparison(Comparison comparison);

// A finite number written in decimal, whole; "nan" and "inf" are not numbers a record can hold.
std::optional<double> queryNumber(std::string_view text);

}  // namespace local
