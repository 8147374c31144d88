#pragma once
// Work too long for one transaction, done in the background a bounded step at a time: removing a
// deleted unit's records, writing the values of a newly indexed field for the records stored before
// it, removing the values of a field the index dropped. Each piece of work is a row of
// background_work, and each step moves its row on in the transaction that does the step, so that
// a restart after a crash resumes where the last committed step ended.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local/storage/db.h"
#include "local/storage/store.h"

namespace local {

// How much one step may do: up to `records` records, and no new read once `time` has passed.
struct StepLimits {
    std::int64_t records = 4000;
    std::chrono::milliseconds time{50};
};

// The step an operation runs itself before it answers: a small unit's work is then done at once.
inline constexpr StepLimits inlineStep{2000, std::chrono::milliseconds(20)};

// Inside the caller's transaction: takes a unit out of its project at once (out of every listing
// and lookup, its name free for a new unit, the project deletable) with its index and download
// tasks, and records the removal of its records.
ravix::Status queueUnitRemoval(Connection& c, Scope scope, const Unit& unit);
// Inside the caller's transaction: records that the values of `field` (its slot drawn by
// nextFieldSlot) must be written for the unit's records stored so far.
ravix::Status queueFieldFill(Connection& c, Scope scope, const Unit& unit, const IndexedField& field);
// Inside the caller's transaction: records that the values of a field the index no longer has must
// go (any filling of it stops).
ravix::Status queueFieldDrop(Connection& c, Scope scope, const Unit& unit, const IndexedField& field);
// The first field number of a unit that neither its index nor any pending work uses.
ravix::Expected<std::int64_t> nextFieldSlot(Connection& c, std::int64_t unitId);
// Runs steps of a unit's pending work within `limits` inside the caller's transaction.
ravix::Status runUnitWork(Connection& c, std::int64_t unitId, StepLimits limits);

// Runs one step of the oldest pending work in its own transaction; true when work remains. Without
// `mayAdd` (the disk is nearly full) only work that frees room runs: a field's values wait.
Result<bool> runWorkStep(Database& db, StepLimits limits = {}, bool mayAdd = true);
// Pending work of the scope, oldest first.
Result<std::vector<WorkItem>> listWork(Connection& c, Scope scope);

// The thread that runs pending work, a step at a time, each step a bulk write that lets the quick
// writes waiting go first. It starts at once with what a previous run left unfinished.
class BackgroundWork {
public:
    // `mayAdd` says whether work that adds to what is stored may run now; empty: always.
    explicit BackgroundWork(Database& db, StepLimits limits = {}, std::function<bool()> mayAdd = {});
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Stops after the step in progress; the rest waits for the next start.
    void stop();

private:
    void run();
    bool stopping();

    Database& db_;
    StepLimits limits_;
    std::function<bool()> mayAdd_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::thread runner_;
};

}  // namespace local
