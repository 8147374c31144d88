#pragma once
// The query language of log searches:
//   error                  records whose words include "error" (full text)
//   "connection reset"     the words in this order; err* words starting with "err"
//   status:500             the indexed field equals the value; path:"/a b" quoted; path:/api* a prefix
//   latency>=250           numeric comparison (>, >=, <, <=) on an indexed double field
//   a AND b, a b           both; a OR b either; NOT a; parentheses group
// AND binds tighter than OR; NOT tightest. Keywords are case-insensitive; quote a keyword to search
// for it as a word. An empty query matches every record.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected/expected.h"
#include "local/search/comparison.h"

namespace local {

// Limits that keep a query cheap to parse and to run.
inline constexpr std::size_t maxQueryCharacters = 4096;
inline constexpr std::size_t maxQueryDepth = 32;
inline constexpr std::size_t maxQueryConditions = 64;

// One node of a parsed query.
struct QueryNode {
    enum class Kind { Term, Field, And, Or, Not };

    Kind kind = Kind::Term;
    std::string text;       // Term: the words; Field: the field name
    std::string value;      // Field: the value, unquoted
    Comparison comparison = Comparison::Equal;
    bool prefix = false;    // Term or Field value written with a trailing "*"
    std::size_t position = 1;  // character (from 1) where it begins in the query
    std::vector<QueryNode> children;  // And and Or: two or more; Not: one
};

// Where a query is wrong, as a character position from 1, and what is wrong there.
struct QueryError {
    std::size_t position = 1;
    std::string message;
};

// Parses a query; nullopt for an empty (or blank) query, which matches everything.
ravix::Expected<std::optional<QueryNode>, QueryError> parseQuery(std::string_view text);

// The parsed form written out with every grouping shown: (AND "a" status:"500" (NOT "b")).
std::string describeQuery(const QueryNode& node);

}  // namespace local
