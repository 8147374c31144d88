/*
 * Keeps two counts in step: what one request holds, a plain number in its account, and what all
 * accounts of a budget hold, an atomic sum. take adds to both or refuses and notes which limit was
 * passed, force adds to both regardless, and give and the destructor subtract again. The noted
 * limit is never cleared, so refusal and check report it for the rest of the account's life.
 * OnThisThread sets the thread-local pointer through which allocations find their account.
 */
#include "local/core/memory_account.h"

#include <algorithm>
#include <string>

namespace local {

namespace {

thread_local MemoryAccount* currentAccount = nullptr;

// Rounds up, so one byte over 256 MiB reads as 257 MiB.
std::string mebibytes(std::size_t bytes) { return std::to_string((bytes + mebibyte - 1) / mebibyte) + " MiB"; }

}  // namespace

MemoryBudget& MemoryBudget::searches() {
    static MemoryBudget budget(defaultSearchMemoryLimit, defaultSearchMemoryTotal);
    return budget;
}

void MemoryBudget::setLimits(std::size_t perRequest, std::size_t total) {
    perRequest_.store(perRequest, std::memory_order_relaxed);
    total_.store(total, std::memory_order_relaxed);
}

MemoryAccount::~MemoryAccount() { budget_.held_.fetch_sub(held_, std::memory_order_relaxed); }

bool MemoryAccount::take(std::size_t bytes) {
    if (passed_ != Passed::None) return false;
    if (held_ + bytes > budget_.perRequest()) {
        passed_ = Passed::Own;
        return false;
    }
    // Added first and tested after, so two threads cannot both claim the same room: with 380 of
    // 384 MiB held, two takes of 3 MiB see 380 and 383, and the second is undone and refused.
    const std::size_t before = budget_.held_.fetch_add(bytes, std::memory_order_relaxed);
    if (before + bytes > budget_.total()) {
        budget_.held_.fetch_sub(bytes, std::memory_order_relaxed);
        passed_ = Passed::Shared;
        budget_.refusedForTotal_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    held_ += bytes;
    return true;
}

void MemoryAccount::force(std::size_t bytes) {
    if (take(bytes)) return;
    // The refused take left both counts unchanged, so the bytes are added here, to match the give
    // that follows when they are freed.
    held_ += bytes;
    budget_.held_.fetch_add(bytes, std::memory_order_relaxed);
}

void MemoryAccount::give(std::size_t bytes) {
    // Memory allocated before this account began is not its own to give back.
    bytes = std::min(bytes, held_);
    // Both counts are unsigned: subtracting more than was added would wrap them to huge values,
    // and later takes would be refused.
    held_ -= bytes;
    budget_.held_.fetch_sub(bytes, std::memory_order_relaxed);
}

std::optional<Failure> MemoryAccount::refusal() const {
    switch (passed_) {
        case Passed::None: return std::nullopt;
        case Passed::Own:
            return busy("SearchMemoryLimit",
                        "the search needs more than the " + mebibytes(budget_.perRequest()) +
                            " of memory that one search or summary may hold (--search-memory-limit);"
                            " narrow its time range or its query");
        case Passed::Shared: {
            Failure failure = busy("SearchMemoryBusy",
                                   "the searches and summaries under way hold the " + mebibytes(budget_.total()) +
                                       " of memory they share (--search-memory-total); ask again shortly");
            // Only this refusal carries a delay, since other requests may free shared room;
            // waiting does not shrink a search that is too large by itself.
            failure.retryAfterSeconds = searchMemoryRetrySeconds;
            return failure;
        }
    }
    return std::nullopt;
}

ravix::Expected<void, Failure> MemoryAccount::check() const {
    if (auto refused = refusal()) return std::move(*refused);
    return {};
}

MemoryAccount* MemoryAccount::current() { return currentAccount; }

// Remembers the account that was current, so scopes can nest; they must end in reverse order, on
// the thread that began them.
MemoryAccount::OnThisThread::OnThisThread(MemoryAccount& account) : before_(currentAccount) {
    currentAccount = &account;
}

MemoryAccount::OnThisThread::~OnThisThread() { currentAccount = before_; }

}  // namespace local
