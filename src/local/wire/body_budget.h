#pragma once
// The bytes of request bodies held at once across all connections, and each request's share of
// them: past the budget a request is refused instead of held, so many large bodies arriving together
// cannot take the server's memory.

#include <atomic>
#include <cstddef>

namespace local {

// The bytes of request bodies held at once, across all connections; thread-safe.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}
    // The most bytes that may be held at once.
    std::size_t limit() const { return limit_; }
    // Bytes held now.
    std::size_t used() const { return used_.load(); }
    // Takes `bytes` from the budget; false, taking nothing, when that would pass the limit.
    bool take(std::size_t bytes);
    // Returns bytes taken before.
    void giveBack(std::size_t bytes) { used_ -= bytes; }

private:
    std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// One request's share of the budget, given back when the request is done with (or the share is
// moved from or destroyed).
class BudgetShare {
public:
    // A share of no budget: it can hold nothing.
    BudgetShare() = default;
    // An empty share of `budget`.
    explicit BudgetShare(BodyBudget& budget) : budget_(&budget) {}
    // Takes over what `other` held; `other` holds nothing after.
    BudgetShare(BudgetShare&& other) noexcept;
    // Gives back what this held and takes over what `other` held.
    BudgetShare& operator=(BudgetShare&& other) noexcept;
    // Gives back what it holds.
    ~BudgetShare() { release(); }

    // Holds `bytes` in all; false, holding what it held, when the budget has no room for the growth.
    bool holdUpTo(std::size_t bytes);
    // Gives everything held back to the budget.
    void release();
    // Bytes held now.
    std::size_t held() const { return held_; }
    // The limit of the budget it is a share of; 0 for a share of none.
    std::size_t limit() const { return budget_ ? budget_->limit() : 0; }

private:
    BodyBudget* budget_ = nullptr;
    std::size_t held_ = 0;
};

}  // namespace local
