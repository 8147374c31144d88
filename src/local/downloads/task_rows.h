#pragma once
// The rows of download tasks, read inside the caller's transaction: the files of Downloads share
// them (its requests, its runner and its folder's upkeep).

#include <cstdint>
#include <string_view>

#include "local/core/failure.h"
#include "local/downloads/downloads.h"
#include "local/storage/db.h"
#include "local/storage/store.h"

namespace local {

// The refusal of a task code that names no task.
Failure taskNotFound(std::string_view code);
// The task with this code in the scope.
Result<DownloadTask> taskInScope(Connection& c, Scope scope, std::string_view code);
// The task with this code, whoever owns it.
Result<DownloadTask> taskAnywhere(Connection& c, std::string_view code);
// One page of a unit's tasks, oldest first, and how many it has.
Result<Listing<DownloadTask>> tasksOfUnit(Connection& c, std::int64_t unitId, PageRequest page);

}  // namespace local
