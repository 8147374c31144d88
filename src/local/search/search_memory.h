#pragma once
// The memory that searches and summaries may hold: a budget for each one, and one shared by all
// that run at once. What a search keeps in memory (the keys of its range, the sets of the records
// that match) is reserved here before it is made, so a search that would pass either budget is
// refused with a message that names it, instead of growing the server without bound.

#include <atomic>
#include <cstddef>
#include <string_view>

#include "local/core/failure.h"

namespace local {

inline constexpr std::size_t mebibyte = std::size_t{1} << 20;

// The budgets, in bytes.
struct SearchMemoryLimits {
    std::size_t perSearchBytes = 128 * mebibyte;  // one search or summary at most
    std::size_t totalBytes = 384 * mebibyte;      // every search and summary running at once
};

// The shared budget: what the running searches hold between them. Thread-safe.
class SearchMemory {
public:
    explicit SearchMemory(SearchMemoryLimits limits = {}) : limits_(limits) {}
    SearchMemory(const SearchMemory&) = delete;
    SearchMemory& operator=(const SearchMemory&) = delete;

    const SearchMemoryLimits& limits() const { return limits_; }
    // Bytes the running searches hold now.
    std::size_t inUse() const { return inUse_.load(); }

private:
    friend class MemoryAccount;
    bool take(std::size_t bytes);
    void giveBack(std::size_t bytes) { inUse_.fetch_sub(bytes); }

    SearchMemoryLimits limits_;
    std::atomic<std::size_t> inUse_{0};
};

// One search's share of the budgets; what it still holds goes back when it ends. Without a shared
// budget it counts alone, with no limit (a caller inside the server that bounds its work otherwise).
class MemoryAccount {
public:
    MemoryAccount() = default;
    explicit MemoryAccount(SearchMemory& shared) : shared_(&shared) {}
    ~MemoryAccount();
    MemoryAccount(const MemoryAccount&) = delete;
    MemoryAccount& operator=(const MemoryAccount&) = delete;

    // Takes `bytes` more for `what` (as the refusal names it), or the refusal of the budget it
    // would pass: SearchMemoryLimit for the search's own, SearchMemoryBusy for the shared one.
    ravix::Expected<void, Failure> reserve(std::size_t bytes, std::string_view what);
    // Gives back bytes taken before.
    void release(std::size_t bytes);

    std::size_t used() const { return used_; }
    // The most it held at once.
    std::size_t peak() const { return peak_; }

private:
    SearchMemory* shared_ = nullptr;
    std::size_t used_ = 0;
    std::size_t peak_ = 0;
};

// Bytes held under an account, given back when it goes. Move-only.
class Reservation {
public:
    Reservation() = default;
    static ravix::Expected<Reservation, Failure> take(MemoryAccount& account, std::size_t bytes, std::string_view what);
    Reservation(Reservation&& other) noexcept { *this = std::move(other); }
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation() { reset(); }

    // Grows or shrinks to `bytes`; a refusal leaves it as it was.
    ravix::Expected<void, Failure> resize(std::size_t bytes, std::string_view what);
    void reset();
    std::size_t bytes() const { return bytes_; }

private:
    MemoryAccount* account_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace local
