#pragma once
// A query's records as sets of keys read from the indexes alone (the full text and the field
// values), so that no record body is read however many match: the console's summary sums them up,
// and a search whose matches are too rare to meet by reading records in time order walks them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local/core/failure.h"
#include "local/core/memory_account.h"
#include "local/search/search_plan.h"
#include "local/search/search_query.h"
#include "local/storage/db.h"
#include "local/storage/store.h"

namespace local {

using Keys = CountedKeys;  // record keys, rising, counted to the request's memory

// Up to `count` keys from the `from`-th on, as a JSON array for json_each(): counted from the
// last key backwards when `backwards`.
std::string keyArray(const Keys& keys, std::size_t from, std::size_t count, bool backwards);

// The keys of one unit's records within a range, each part of a query read from an index. The
// query must be one compileQuery accepts for the unit's index (null when it has none).
// A term with up to this many records in the range, of every unit, is rare: the full text finds
// the unit's among them by skipping through the unit's token.
inline constexpr std::size_t defaultRareTermRecords = 4096;

class KeySets {
public:
    KeySets(Connection& c, std::int64_t unitId, const UnitIndex* index, KeyRange range, Interruption* interruption,
            std::size_t rareTermRecords = defaultRareTermRecords);

    // Every record of the unit in the range.
    Result<const Keys*> all();
    // Lets go of every record of the range, once the query no longer needs them.
    void releaseAll() { all_.reset(); }
    // The records that match `node`.
    Result<Keys> of(const QueryNode& node);
    // The interruption's answer, or the memory limit the request passed (none: go on).
    ravix::Expected<void, Failure> checkIn() const;

private:
    Result<Keys> complement(const QueryNode& child);
    Result<Keys> term(const QueryNode& node);
    Result<Keys> fullText(const std::string& expression);
    Result<Keys> field(const QueryNode& node);

    Connection& c_;
    std::int64_t unitId_;
    std::string token_;
    const UnitIndex* index_;
    KeyRange range_;
    Interruption* interruption_;
    std::optional<Keys> all_;
    std::size_t rareTermRecords_;
    // How many of the stored records are the unit's.
    enum class Share { Every, Most, Few };
    std::optional<Share> share_;
};

}  // namespace local
