#pragma once
// The steps of background work through a unit's records, each as much as its budget allows inside
// the caller's transaction: removing a deleted unit's records, writing a newly indexed field's values.

#include <chrono>
#include <cstdint>

#include "local/storage/db.h"
#include "local/storage/store.h"

namespace local {

// How much one step of background work may do inside its transaction: up to `records` records,
// and no new batch of them once `deadline` has passed.
struct StepBudget {
    std::int64_t records = 0;
    std::chrono::steady_clock::time_point deadline;

    bool spent(std::int64_t handled) const {
        return handled >= records || std::chrono::steady_clock::now() >= deadline;
    }
};

// Where a step through a unit's records stopped.
struct RecordStep {
    std::int64_t handled = 0;  // records read in this step
    std::int64_t nextKey = 0;  // the records from this key on are still to do
    bool finished = false;     // no record is left from nextKey on
};

// Removes the records of a unit from key `fromKey` on, in key order, together with their
// full-text entries, as many as `budget` allows.
ravix::Expected<RecordStep> removeUnitRecords(Connection& c, std::int64_t unitId, std::int64_t fromKey,
                                       const StepBudget& budget);

// Stores the values of one indexed field (its number `slot`) of a unit's records from key
// `fromKey` on, for the records of arrivals up to `arrival` (later batches stored theirs as they
// came), as many as `budget` allows.
ravix::Expected<RecordStep> indexFieldValues(Connection& c, std::int64_t unitId, const IndexedField& field,
                                      std::int64_t arrival, std::int64_t fromKey, const StepBudget& budget);

}  // namespace local
