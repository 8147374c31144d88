#pragma once
// The records of a unit around one of them, whatever any query: those just before and just after
// it in the unit's order (time, then the key each record was stored under), exact however many
// records share its millisecond.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "local/core/failure.h"
#include "local/core/interruption.h"
#include "local/storage/db.h"
#include "local/storage/store.h"

namespace local {

// Records on each side of one: at most this many, and this many unless asked otherwise.
inline constexpr std::int64_t maxRecordsAround = 100;
inline constexpr std::int64_t defaultRecordsAround = 5;

// A record, named by its text as a search returned it (any member order or spacing), and how many
// records to read on each side of it.
struct AroundSearch {
    std::string_view record;
    std::int64_t size = defaultRecordsAround;
};

// The record as stored, and the records before it (oldest first) and after it (oldest first).
struct RecordsAround {
    std::vector<std::string> before;
    std::string record;
    std::vector<std::string> after;
};

// The records around one of a unit, read inside the caller's transaction. Of records equal in
// time and content, the first stored is the one named. 400 InvalidRecord when the text is not a
// record; 404 RecordNotFound when the unit holds no such record.
Result<RecordsAround> recordsAround(Connection& c, const Unit& unit, const AroundSearch& around);

// The same in a read transaction of its own; the unit must belong to `projectCode`.
Result<RecordsAround> readRecordsAround(Database& db, Scope scope, std::string_view projectCode,
                                        std::string_view unitCode, const AroundSearch& around,
                                        Interruption* interruption = nullptr);

}  // namespace local
