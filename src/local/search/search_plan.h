#pragma once
// Planning a search of one unit's records: a parsed query compiled against the unit's index into a
// full-text match, an SQL filter, and the way to read the few records an index lists or the keys
// every condition's index gives. search_scan.h runs the plan a page at a time.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local/core/failure.h"
#include "local/search/search_query.h"
#include "local/storage/db.h"
#include "local/storage/store.h"

namespace local {

// Record keys from `first` to `last`, both included; empty when last < first.
struct KeyRange {
    std::int64_t first = 0;
    std::int64_t last = -1;

    bool empty() const { return last < first; }
};

// The record keys of the times from `startSeconds` (included) to `endSeconds` (excluded).
KeyRange keyRangeOf(std::int64_t startSeconds, std::int64_t endSeconds);

// A value bound to a "?" of a compiled query.
using QueryValue = std::variant<std::string, double, std::int64_t>;
// The same as SQLite binds it.
SqlValue sqlValueOf(const QueryValue& value);

// A query in the form SQLite runs.
struct CompiledQuery {
    std::string match;   // full-text expression that drives the search; empty when none does
    std::string filter;  // SQL condition on the records row "r"; empty when none
    std::vector<QueryValue> filterValues;  // its "?" in order
    // Without a match: SQL of the ids of the few records that may match (an index lookup), read
    // by key instead of the whole time range; empty when they are not few.
    std::string candidates;
    std::vector<QueryValue> candidateValues;
    // A lone prefix term costs the index every record of every word it begins, before the first
    // one comes out. So the page is first sought among the records `probeMatch` (the match without
    // it) lists first, keeping those with a word that begins with `probePrefix`; the index is asked
    // only when they do not fill the page. Both empty when the query has no such term.
    std::string probePrefix;
    std::string probeMatch;
    // When every condition can be read from an index (and neither a match nor candidates drive the
    // search): the query and the unit's index. The page comes from the keys the indexes list for
    // the query (KeySets), which are its matches and cost the lists, not the records. Without
    // steps, the records are first read in time order for at most `scanWindow` of them for each
    // record the page asks for, and the keys of the rest of the range answer for what those did
    // not fill.
    std::shared_ptr<const QueryNode> keyQuery;
    std::shared_ptr<const UnitIndex> keyIndex;
    std::int64_t scanWindow = 0;
    // Steps (when not 0): no record is read in time order; the keys are read a step at a time from
    // the range's first record, the first step over this many times the span of keys of the first
    // `scanWindow` records for each record the page asks for, and each after it four times the one
    // before. A page then costs the stretch of the range that holds it, whether its matches are
    // common or rare.
    std::int64_t keyStepWindows = 0;
};

// What the compiler asks of the stored records while it plans.
struct QueryFacts {
    // The keys of the records the search reads: what the facts count lies within them.
    KeyRange range{0, std::numeric_limits<std::int64_t>::max()};
    // Whether the full-text index keeps a word of a text.
    std::function<bool(std::string_view text)> holdsWords;
    // Whether the ids an SQL query yields are few enough to read the records by key.
    std::function<bool(const std::string& sql, const std::vector<QueryValue>& values)> fewRecords;
    // The one word the full-text index makes of a prefix, folded; nullopt when not exactly one.
    std::function<std::optional<std::string>(std::string_view text)> soleWord;
};
// The facts of the records behind a connection, those of `range` (all when not given).
QueryFacts factsOf(Connection& c, KeyRange range = {0, std::numeric_limits<std::int64_t>::max()});
// Compiles a parsed query (null: every record) for one unit. Refused when it needs the full-text
// index and the unit's is off, names a field the unit does not index, or compares a field in a way
// its data type does not allow; `index` is null when the unit has no index.
Result<CompiledQuery> compileQuery(const QueryNode* query, const UnitIndex* index, std::int64_t unitId,
                                   const QueryFacts& facts);

}  // namespace local
