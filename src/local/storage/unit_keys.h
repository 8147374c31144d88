#pragma once
// The keys of every record of a unit, as packed lists beside the records: a unit's records in a
// time range are read from them without the full text, whose list of the unit's token costs many
// times more a record to walk.

#include <cstdint>
#include <functional>
#include <vector>

#include "local/core/memory_account.h"
#include "local/storage/db.h"

namespace local {

// Gathers the keys of the records a writer stores in one unit and writes them as lists.
class UnitKeyWriter {
public:
    static ravix::Expected<UnitKeyWriter> open(Connection& c, std::int64_t unitId);
    UnitKeyWriter(UnitKeyWriter&&) = default;

    ravix::Status add(std::int64_t key);
    // Writes the keys still waiting.
    ravix::Status flush();

private:
    UnitKeyWriter(std::int64_t unitId, Statement insert) : unitId_(unitId), insert_(std::move(insert)) {}

    std::int64_t unitId_;
    Statement insert_;
    std::vector<std::int64_t> waiting_;
};

// The keys of the unit's records from `first` to `last`, rising, counted to the current request.
ravix::Expected<CountedKeys> unitKeysIn(Connection& c, std::int64_t unitId, std::int64_t first, std::int64_t last);
// Calls onKey with each key of the unit's records from `first` to `last`, without gathering them:
// all a count needs. Not in key order where records arrived out of time order.
ravix::Status forEachUnitKeyIn(Connection& c, std::int64_t unitId, std::int64_t first, std::int64_t last,
                               const std::function<void(std::int64_t)>& onKey);

// How many records of the unit may lie from `first` to `last`, at most: the lists that may hold
// them times the keys a list holds at most. Read without unpacking a list, so that a search can weigh
// its ways by the range's size at little cost.
ravix::Expected<std::int64_t> unitRecordsAtMostIn(Connection& c, std::int64_t unitId, std::int64_t first,
                                                  std::int64_t last);

// Removes up to `limit` lists of a unit; how many it removed.
ravix::Expected<std::int64_t> removeUnitKeys(Connection& c, std::int64_t unitId, std::int64_t limit);

// Writes the lists of every stored record, once, for a database that had none.
ravix::Status indexAllUnitKeys(Connection& c);

}  // namespace local
