#pragma once
// Reading the value lists of one indexed field near a stretch of record keys. The lists sit in
// value order, each value's in the order of their first keys, so the lists of a short stretch are
// scattered among those of the whole unit: read in one pass, a summary of one hour of a large unit
// would step through every list the field has. A value whose lists before or after the stretch
// prove many is passed over by a seek instead, so that the cost is the stretch's own lists and, at
// most, a few steps and two seeks a value.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "local/storage/db.h"

namespace local {

// Lists of one value read outside the stretch before a seek passes over the rest of them: a seek
// costs about as much as stepping over this many.
inline constexpr std::size_t defaultListsBeforeSeek = 16;

// Which lists to read: those of the unit's field `slot` (in field_numbers when `isDouble`, else in
// field_texts) whose first key lies in [firstListKey, lastListKey].
struct ValueListStretch {
    std::int64_t unitId = 0;
    std::int64_t slot = 0;
    bool isDouble = false;
    std::int64_t firstListKey = 0;
    std::int64_t lastListKey = -1;
};

// Calls onList with each list of the stretch, in (value, first key) order, until it answers false.
// Its row holds the value in column 0 and the packed keys in column 1.
ravix::Status scanValueLists(Connection& c, const ValueListStretch& stretch, const RowsWhile& onList,
                             std::size_t listsBeforeSeek = defaultListsBeforeSeek);

}  // namespace local
