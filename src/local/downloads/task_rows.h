#pragma once
// The rows of download tasks, read inside the caller's transaction: the files of Downloads share
// them (its requests, its runner and its folder's upkeep).

#include <cstdint>
#include <string_view>
#include <vector>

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
// How many tasks of the tenant's projects, in every region, are queued or running.
Result<std::int64_t> tasksUnderWay(Connection& c, std::string_view tenant);
// Finished tasks whose file is still kept and that finished before `cutoff` (seconds).
Result<std::vector<DownloadTask>> tasksFinishedBefore(Connection& c, std::int64_t cutoff);
// One page of a unit's tasks, oldest first, and how many it has.
Result<Listing<DownloadTask>> tasksOfUnit(Connection& c, std::int64_t unitId, PageRequest page);

}  // namespace local
