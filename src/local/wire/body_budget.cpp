/*
 * Counts body bytes against one shared atomic total, while each share remembers what it took so
 * that release returns exactly that.
 */
#include "local/wire/body_budget.h"

#include <utility>

namespace local {

bool BodyBudget::take(std::size_t bytes) {
    // A failed exchange reloads `used`, so every retry checks the limit against a fresh count.
    std::size_t used = used_.load();
    do {
        if (used + bytes > limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
}

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget_(other.budget_), held_(std::exchange(other.held_, 0)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = other.budget_;
        held_ = std::exchange(other.held_, 0);
    }
    return *this;
}

bool BudgetShare::holdUpTo(std::size_t bytes) {
    if (bytes <= held_) return true;
    // Takes only the growth: from 100 held to 150 takes 50.
    if (!budget_ || !budget_->take(bytes - held_)) return false;
    held_ = bytes;
    return true;
}

void BudgetShare::release() {
    if (budget_ && held_) budget_->giveBack(held_);
    held_ = 0;
}

}  // namespace local
