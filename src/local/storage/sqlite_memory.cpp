#include "local/storage/sqlite_memory.h"

#include <sqlite3.h>

#include <mutex>

#include "local/core/memory_account.h"
#include "local/storage/db.h"

namespace local {

namespace {

sqlite3_mem_methods systemMemory{};

std::size_t sizeOf(void* at) { return at ? static_cast<std::size_t>(systemMemory.xSize(at)) : 0; }

// Whether to refuse `bytes` to the account: only the allocation that first passes a limit is
// refused, so that the statement that asked ends as it would were memory gone (SQLITE_NOMEM, which
// the account then tells as its limit). What comes after it is counted and given: the rollback
// and the cleanup that follow must not fail for want of memory, and the request ends at its next
// check anyway.
bool refused(MemoryAccount& account, std::size_t bytes) {
    if (account.refusal()) {
        account.force(bytes);
        return false;
    }
    return !account.take(bytes);
}

// Refuses, as SQLite's own allocator does when memory runs out, what would pass the request's
// limits.
void* countedMalloc(int bytes) {
    MemoryAccount* account = MemoryAccount::current();
    if (account && refused(*account, static_cast<std::size_t>(bytes))) return nullptr;
    void* at = systemMemory.xMalloc(bytes);
    if (!account) return at;
    if (!at) {
        account->give(static_cast<std::size_t>(bytes));
        return nullptr;
    }
    // The allocation is rounded up; the account holds what it really took.
    account->force(sizeOf(at) - static_cast<std::size_t>(bytes));
    return at;
}

void countedFree(void* at) {
    if (MemoryAccount* account = MemoryAccount::current()) account->give(sizeOf(at));
    systemMemory.xFree(at);
}

void* countedRealloc(void* at, int bytes) {
    MemoryAccount* account = MemoryAccount::current();
    if (!account) return systemMemory.xRealloc(at, bytes);
    const std::size_t before = sizeOf(at);
    const auto wanted = static_cast<std::size_t>(bytes);
    if (wanted > before && refused(*account, wanted - before)) return nullptr;
    void* moved = systemMemory.xRealloc(at, bytes);
    if (!moved) {
        if (wanted > before) account->give(wanted - before);
        return nullptr;
    }
    const std::size_t after = sizeOf(moved);
    if (wanted > before) {
        account->force(after - wanted);
    } else {
        account->give(before - after);
    }
    return moved;
}

void install() {
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &systemMemory) != SQLITE_OK) {
        logStorageProblem("the database's memory is not counted to searches: SQLite had started already");
        return;
    }
    // Sizes, rounding, start and end stay the system allocator's own.
    sqlite3_mem_methods counted = systemMemory;
    counted.xMalloc = countedMalloc;
    counted.xFree = countedFree;
    counted.xRealloc = countedRealloc;
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &counted) != SQLITE_OK) {
        logStorageProblem("the database's memory is not counted to searches: SQLite had started already");
    }
}

}  // namespace

void countSqliteMemory() {
    static std::once_flag once;
    std::call_once(once, install);
}

}  // namespace local
