#pragma once
// Searching one unit's records: a parsed query compiled against the unit's index into a full-text
// match and an SQL filter, and one page of records read in time order.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local/storage/db.h"
#include "local/core/failure.h"
#include "local/search/search_query.h"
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
    // search): the query and the unit's index. The records are then read in time order for at
    // most `scanWindow` of them for each record the page asks for; when those do not fill the
    // page, its rest comes from the keys the indexes list for the query in the remaining range
    // (KeySets), which cost the lists and not the records: the plan of a condition that few
    // records meet, a NOT of a common one above all.
    std::shared_ptr<const QueryNode> keyQuery;
    std::shared_ptr<const UnitIndex> keyIndex;
    std::int64_t scanWindow = 0;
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

// What one page reads.
struct PageScan {
    std::int64_t unitId = 0;
    KeyRange range;
    bool reverse = false;       // newest first
    std::int64_t snapshot = 0;  // records of later arrivals are left out
    std::int64_t limit = 0;
};

// Calls `onRecord(key, body)` for up to scan.limit records in order; true when more records follow.
Expected<bool> scanPage(Connection& c, const CompiledQuery& query, const PageScan& scan,
                        const std::function<void(std::int64_t key, std::string_view body)>& onRecord);

// One page of a log search as asked.
struct LogSearch {
    std::int64_t startTime = 0;  // seconds since 1970, included
    std::int64_t endTime = 0;    // seconds since 1970, excluded
    const QueryNode* query = nullptr;  // null: every record
    bool reverse = false;        // newest first
    std::int64_t limit = 100;
    std::optional<std::int64_t> snapshot;  // the arrival the search is pinned to; nullopt: the latest
    std::optional<std::int64_t> afterKey;  // the key of the last record already returned
};

// One page of records, each the line it was stored as.
struct LogPage {
    std::vector<std::string> records;
    std::int64_t snapshot = 0;             // the arrival the search is pinned to
    std::optional<std::int64_t> lastKey;   // the key of the last record, when more records follow
};

// One page of a unit's records, read inside the caller's transaction.
Result<LogPage> searchRecords(Connection& c, const Unit& unit, const LogSearch& search);

// A parsed query (nullopt for the empty query), or QuerySyntaxError with the position.
Result<std::optional<QueryNode>> parseQueryParameter(std::string_view text);

// Searches of the stored records, each in a read transaction of its own.
class LogSearcher {
public:
    explicit LogSearcher(Database& db) : db_(db) {}
    // One page of a unit's records; the unit must belong to `projectCode`.
    Result<LogPage> search(Scope scope, std::string_view projectCode, std::string_view unitCode,
                           const LogSearch& search, Interruption* interruption = nullptr);
    // The database it searches.
    Database& database() { return db_; }

private:
    Database& db_;
};

// The number of the latest ingestion: a search pinned to it sees everything stored now.
Expected<std::int64_t> latestArrival(Connection& c);

}  // namespace local
