#pragma once
// Reading a unit and its index inside the caller's transaction: what a search or a download task,
// each in a transaction of its own, looks up before it reads the unit's records.

#include <string_view>

#include "local/core/failure.h"
#include "local/storage/db.h"
#include "local/storage/store.h"

namespace local {

// The unit with this code in the scope; 404 UnitNotFound otherwise.
Result<Unit> findUnit(Connection& c, Scope scope, std::string_view code);
// The same, and the unit must belong to `projectCode` when that is not empty.
Result<Unit> findUnitIn(Connection& c, Scope scope, std::string_view projectCode, std::string_view code);
// The unit with this code, whoever owns it.
Result<Unit> findUnitAnywhere(Connection& c, std::string_view code);
// The index of a unit; 404 IndexNotFound when it has none.
Result<UnitIndex> readIndex(Connection& c, const Unit& unit);

}  // namespace local
