#pragma once
// A query's records as sets of keys read from the indexes alone (the full text and the field
// values), so that no record body is read however many match: the console's summary sums them up,
// and a search whose matches are too rare to meet by reading records in time order walks them.
// The sets are bits over the range's keys, never lists of them, so that however many records
// match a set stays small, and its memory is counted against the search's budget.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local/core/failure.h"
#include "local/search/key_universe.h"
#include "local/search/search_memory.h"
#include "local/search/search_plan.h"
#include "local/search/search_query.h"
#include "local/storage/db.h"
#include "local/storage/store.h"

namespace local {

using Keys = std::vector<std::int64_t>;  // record keys, rising

// Up to `count` keys from the `from`-th on, as a JSON array for json_each(): counted from the
// last key backwards when `backwards`.
std::string keyArray(const Keys& keys, std::size_t from, std::size_t count, bool backwards);

// The records of one unit within a range that match each part of a query, read from an index, as
// sets of the range's keys (key_universe.h). The query must be one compileQuery accepts for the
// unit's index (null when it has none). What the sets hold is taken from `memory`.
class KeySets {
public:
    KeySets(Connection& c, std::int64_t unitId, const UnitIndex* index, KeyRange range, Interruption* interruption,
            MemoryAccount& memory);

    // Every record of the unit in the range.
    Result<const KeyUniverse*> all();
    // The records that match `node`.
    Result<KeyBits> of(const QueryNode& node);
    // The interruption's answer (none: go on).
    ravix::Expected<void, Failure> checkIn() const;
    // The account the sets are held under.
    MemoryAccount& memory() { return memory_; }

private:
    Result<KeyBits> joined(const QueryNode& node);
    Result<KeyBits> term(const QueryNode& node);
    Result<KeyBits> fullText(const std::string& expression);
    Result<KeyBits> field(const QueryNode& node);
    // A set to fill, empty, of every record of the range.
    Result<KeyBits> emptySet();

    Connection& c_;
    std::int64_t unitId_;
    std::string token_;
    const UnitIndex* index_;
    KeyRange range_;
    Interruption* interruption_;
    MemoryAccount& memory_;
    std::optional<KeyUniverse> all_;
    std::optional<bool> holdsMostRecords_;
};

}  // namespace local
