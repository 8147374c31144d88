#pragma once
// Lookups shared by the files that implement Store; each runs inside the caller's transaction.

#include <string>
#include <string_view>

#include "local/db.h"
#include "local/store.h"

namespace local::detail {

// The unit with this code in the scope; 404 UnitNotFound otherwise.
Result<Unit> findUnit(Connection& c, Scope scope, std::string_view code);
// The same, and the unit must belong to `projectCode` when that is not empty.
Result<Unit> findUnitIn(Connection& c, Scope scope, std::string_view projectCode, std::string_view code);
// The unit with this code, whoever owns it.
Result<Unit> findUnitAnywhere(Connection& c, std::string_view code);
// The index of a unit; 404 IndexNotFound when it has none.
Result<UnitIndex> readIndex(Connection& c, const Unit& unit);
// One page of a unit's records, the query compiled against the unit's index.
Result<LogPage> searchRecords(Connection& c, const Unit& unit, const LogSearch& search);
// A fresh code with `prefix` not yet used in the `code` column of `table`.
Result<std::string> unusedCode(Connection& c, std::string_view table, std::string_view prefix);

}  // namespace local::detail
