#pragma once
// What a health check and a monitor read of the store: whether the database answers at all, and a
// few figures that cost no scan of records (their count is kept per unit as they are stored).

#include <cstdint>

#include "local/core/failure.h"
#include "local/storage/db.h"

namespace local {

// Succeeds when a reading connection gets an answer from the database; reads its schema only.
Result<void> databaseAnswers(Database& db);

struct StoreGauges {
    std::int64_t records = 0;      // records stored, in every unit
    std::int64_t pendingWork = 0;  // pieces of background work not yet done
    std::int64_t databaseBytes = 0;  // the database file and its write-ahead log, or its pages in memory
};

Result<StoreGauges> storeGauges(Database& db);

}  // namespace local
