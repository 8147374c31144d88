#pragma once
// Running a compiled query: one page of a unit's records in time order, read the cheapest way its
// plan allows (the few candidates by key, a prefix probed among the newest records, a window of the
// range and then the indexes' keys, or the full text in order).

#include <cstdint>
#include <functional>
#include <string_view>

#include "local/search/search_plan.h"
#include "local/storage/db.h"

namespace local {

// What one page reads.
struct PageScan {
    std::int64_t unitId = 0;
    KeyRange range;
    bool reverse = false;       // newest first
    std::int64_t snapshot = 0;  // records of later arrivals are left out
    std::int64_t limit = 0;
};

// Calls `onRecord(key, body)` for up to scan.limit records in order; true when more records follow.
ravix::Expected<bool> scanPage(Connection& c, const CompiledQuery& query, const PageScan& scan,
                        const std::function<void(std::int64_t key, std::string_view body)>& onRecord);

}  // namespace local
