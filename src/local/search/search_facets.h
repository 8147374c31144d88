#pragma once
// What a search of one unit matches, summed up rather than listed: the number of matching records
// per time bucket, and the most frequent values of each indexed field among them. The query is
// answered from the indexes alone (the full text and the field values), as sets of record keys,
// so that no record body is read to find them however many match.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local/storage/db.h"
#include "local/core/failure.h"
#include "local/search/search_keys.h"
#include "local/search/search_query.h"
#include "local/storage/store.h"
#include "local/storage/value_list_scan.h"

namespace local {

inline constexpr std::int64_t defaultHistogramBuckets = 60;
inline constexpr std::int64_t maxHistogramBuckets = 1000;
inline constexpr std::int64_t defaultTopValues = 5;
inline constexpr std::int64_t maxTopValues = 100;
// The field panel counts the values that the matching records hold, read one by one, when that
// costs less than the value lists of every record of the range: a record read costs about as much
// as this many keys of the lists. Up to the floor it always reads the records, and beyond the
// ceiling never, which bounds what its tally of values holds.
inline constexpr std::int64_t recordReadInListKeys = 100;
inline constexpr std::size_t matchesAlwaysReadAsRecords = 8000;
inline constexpr std::size_t matchesNeverReadAsRecords = 200000;

// What to sum up.
struct FacetSearch {
    std::int64_t startTime = 0;  // seconds since 1970, included
    std::int64_t endTime = 0;    // seconds since 1970, excluded
    const QueryNode* query = nullptr;  // null: every record
    std::int64_t buckets = defaultHistogramBuckets;  // at most this many
    std::int64_t topValues = defaultTopValues;       // values kept per field
    // Up to this many matches the field panel reads the records, beyond it the value lists; both
    // count alike. Unset, the cost of each way decides.
    std::optional<std::size_t> matchesReadAsRecords = std::nullopt;
    // A term with up to this many records of every unit takes the unit's records from the full text
    // alone; both count alike.
    std::size_t rareTermRecords = defaultRareTermRecords;
    // Lists of a value outside the range read in a row before a seek passes over the rest; the
    // counts are alike whatever it is.
    std::size_t listsBeforeSeek = defaultListsBeforeSeek;
};

// Matching records whose time falls in [start, start + the bucket width), cut at the range's end.
struct HistogramBucket {
    std::int64_t start = 0;
    std::int64_t count = 0;
};

// One value of a field and how many matching records hold it.
struct ValueCount {
    Json value;  // a JSON number for a double field, a text for a text field
    std::int64_t count = 0;
};

// The most frequent values of one indexed field among the matches.
struct FieldSummary {
    std::string fieldName;
    std::string dataType;
    std::int64_t records = 0;  // matching records that hold the field
    std::int64_t distinct = 0; // distinct values among them
    std::vector<ValueCount> top;  // most frequent first; equal counts in value order
    // The field's values are still being written for older records: nothing is counted yet.
    bool indexing = false;
};

struct LogFacets {
    std::int64_t total = 0;
    std::int64_t bucketSeconds = 0;
    std::vector<HistogramBucket> buckets;
    std::vector<FieldSummary> fields;  // in the order of the unit's index
};

// The width of a bucket: the first of the round widths (1, 2, 5, 10, 15, 30 seconds, 1, 2, 5, 10,
// 15, 30 minutes, 1, 2, 3, 6, 12 hours, whole days) that cuts [0, span) into at most `buckets`.
std::int64_t bucketSecondsFor(std::int64_t span, std::int64_t buckets);

// Sums up the records of `unit` that match; the query must be one compileQuery accepts for the
// unit's index (null when it has none). `interruption` (may be null) stops the work between steps.
Result<LogFacets> summarizeRecords(Connection& c, std::int64_t unitId, const UnitIndex* index,
                                   const FacetSearch& search, Interruption* interruption);

// The records of a unit that match, summed up, in a read transaction of its own; the unit must
// belong to `projectCode`. The same refusals as a search of the same query.
Result<LogFacets> summarizeLogs(Database& db, Scope scope, std::string_view projectCode, std::string_view unitCode,
                                const FacetSearch& search, Interruption* interruption = nullptr);

}  // namespace local
