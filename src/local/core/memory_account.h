#pragma once
// The memory that searches and summaries hold while they run: each request's own account, within
// a limit of its own and a total that every request in flight shares. Key sets are counted as
// their vectors allocate, and the database's own allocations (a prefix term's merged lists, say)
// as they happen on the request's thread; past either limit the request ends with a refusal that
// names it, so that costly queries at once cannot take the machine's memory.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "local/core/failure.h"

namespace local {

inline constexpr std::size_t mebibyte = std::size_t{1} << 20;
inline constexpr std::size_t defaultSearchMemoryLimit = 256 * mebibyte;
inline constexpr std::size_t defaultSearchMemoryTotal = 384 * mebibyte;

// What a refusal for want of shared search memory tells the client to wait before it asks again.
inline constexpr int searchMemoryRetrySeconds = 1;

// The limits every account is held to, and what all accounts hold together.
class MemoryBudget {
public:
    MemoryBudget(std::size_t perRequest, std::size_t total) : perRequest_(perRequest), total_(total) {}

    // The one budget of searches and summaries, set at start from the options.
    static MemoryBudget& searches();
    void setLimits(std::size_t perRequest, std::size_t total);

    std::size_t perRequest() const { return perRequest_.load(std::memory_order_relaxed); }
    std::size_t total() const { return total_.load(std::memory_order_relaxed); }
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    // Requests refused because all of them together would have passed the total.
    std::uint64_t refusedForTotal() const { return refusedForTotal_.load(std::memory_order_relaxed); }

private:
    friend class MemoryAccount;

    std::atomic<std::size_t> perRequest_;
    std::atomic<std::size_t> total_;
    std::atomic<std::size_t> held_{0};
    std::atomic<std::uint64_t> refusedForTotal_{0};
};

// One request's memory. While an account is current on a thread (OnThisThread), what that thread
// allocates for key sets and in the database is counted to it. Everything it still holds goes back
// to the budget when it ends.
class MemoryAccount {
public:
    explicit MemoryAccount(MemoryBudget& budget = MemoryBudget::searches()) : budget_(budget) {}
    ~MemoryAccount();
    MemoryAccount(const MemoryAccount&) = delete;
    MemoryAccount& operator=(const MemoryAccount&) = delete;

    // Counts `bytes` more, or refuses when that passes the request's limit or the shared total;
    // a refusal is kept, and what the request does next ends with it.
    bool take(std::size_t bytes);
    // Counts `bytes` more whatever the limits say (memory already allocated), noting when they
    // were passed.
    void force(std::size_t bytes);
    void give(std::size_t bytes);

    std::size_t held() const { return held_; }
    // Why the request must end: a limit it passed; none while it keeps within them.
    std::optional<Failure> refusal() const;
    ravix::Expected<void, Failure> check() const;

    // The account of the calling thread's request, or null.
    static MemoryAccount* current();

    // Makes an account the thread's current one for as long as it lives; the one before comes back
    // after it.
    class OnThisThread {
    public:
        explicit OnThisThread(MemoryAccount& account);
        ~OnThisThread();
        OnThisThread(const OnThisThread&) = delete;
        OnThisThread& operator=(const OnThisThread&) = delete;

    private:
        MemoryAccount* before_;
    };

private:
    enum class Passed { None, Own, Shared };

    MemoryBudget& budget_;
    std::size_t held_ = 0;
    Passed passed_ = Passed::None;
};

// An allocator that counts what it allocates to the calling thread's current account, if any. It
// never refuses (a vector cannot say no without an exception): an account it takes past a limit
// ends the request at its next check.
template <class T>
struct CountedAllocator {
    using value_type = T;

    CountedAllocator() = default;
    template <class U>
    CountedAllocator(const CountedAllocator<U>&) {}

    T* allocate(std::size_t count) {
        if (auto* account = MemoryAccount::current()) account->force(count * sizeof(T));
        return static_cast<T*>(::operator new(count * sizeof(T)));
    }
    void deallocate(T* at, std::size_t count) {
        if (auto* account = MemoryAccount::current()) account->give(count * sizeof(T));
        ::operator delete(at);
    }
    template <class U>
    bool operator==(const CountedAllocator<U>&) const {
        return true;
    }
};

// A vector held within the current request's account.
template <class T>
using CountedVector = std::vector<T, CountedAllocator<T>>;
// Record keys, rising, held within the current request's account.
using CountedKeys = CountedVector<std::int64_t>;

// Keys gathered in blocks while a statement runs, then joined into one set of their exact size. A
// vector grown one key at a time holds up to three times its keys as it doubles, and does so while
// the statement that reads them holds memory of its own.
class KeyBlocks {
public:
    void push(std::int64_t key) {
        if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
            blocks_.emplace_back();
            // Small at first, for the many small answers.
            blocks_.back().reserve(std::min(maxBlockKeys, std::size_t{256} << std::min<std::size_t>(blocks_.size(), 16)));
        }
        blocks_.back().push_back(key);
    }
    // Every key pushed, in the order pushed; the blocks are let go of one by one as they are copied.
    CountedKeys joined() {
        if (blocks_.size() == 1) return std::move(blocks_.front());
        std::size_t count = 0;
        for (const auto& block : blocks_) count += block.size();
        CountedKeys keys;
        keys.reserve(count);
        for (auto& block : blocks_) {
            keys.insert(keys.end(), block.begin(), block.end());
            CountedKeys().swap(block);
        }
        return keys;
    }

private:
    static constexpr std::size_t maxBlockKeys = std::size_t{1} << 16;  // 512 KiB

    std::vector<CountedKeys> blocks_;
};

}  // namespace local
