// The budget of request bodies held at once: what is taken comes back whichever way a request ends,
// and no mix of takers ever holds more than the limit.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "local/wire/body_budget.h"

namespace local {
namespace {

TEST(BodyBudgetTest, TakesUpToTheLimitAndNothingPastIt) {
    BodyBudget budget(100);
    EXPECT_TRUE(budget.take(60));
    EXPECT_FALSE(budget.take(41));
    EXPECT_EQ(budget.used(), 60u);  // a refused take leaves nothing behind
    EXPECT_TRUE(budget.take(40));
    EXPECT_FALSE(budget.take(1));
    budget.giveBack(60);
    EXPECT_TRUE(budget.take(60));
    EXPECT_EQ(budget.used(), 100u);
}

TEST(BodyBudgetTest, AShareGrowsWithinTheBudgetAndKeepsWhatItHeldWhenRefused) {
    BodyBudget budget(100);
    BudgetShare share(budget);
    EXPECT_TRUE(share.holdUpTo(30));
    EXPECT_TRUE(share.holdUpTo(70));
    EXPECT_TRUE(share.holdUpTo(50));  // holding less than it has takes nothing back
    EXPECT_EQ(budget.used(), 70u);
    BudgetShare other(budget);
    EXPECT_FALSE(other.holdUpTo(31));
    EXPECT_EQ(other.held(), 0u);
    EXPECT_FALSE(share.holdUpTo(101));
    EXPECT_EQ(share.held(), 70u);
    EXPECT_EQ(budget.used(), 70u);
    share.release();
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_TRUE(other.holdUpTo(100));

    BudgetShare ofNothing;
    EXPECT_FALSE(ofNothing.holdUpTo(1));
}

TEST(BodyBudgetTest, ASharesBytesComeBackOnceWhenItIsMovedOrDestroyed) {
    BodyBudget budget(100);
    {
        BudgetShare first(budget);
        ASSERT_TRUE(first.holdUpTo(40));
        BudgetShare moved(std::move(first));
        EXPECT_EQ(moved.held(), 40u);
        EXPECT_EQ(budget.used(), 40u);

        BudgetShare target(budget);
        ASSERT_TRUE(target.holdUpTo(25));
        target = std::move(moved);  // the target's own 25 bytes go back, the 40 move over
        EXPECT_EQ(target.held(), 40u);
        EXPECT_EQ(budget.used(), 40u);
        target = std::move(target);
        EXPECT_EQ(budget.used(), 40u);
    }
    EXPECT_EQ(budget.used(), 0u);
}

TEST(BodyBudgetTest, TakersRacingNeverHoldMoreThanTheLimit) {
    constexpr std::size_t limit = 1000;
    BodyBudget budget(limit);
    std::atomic<bool> overLimit{false};
    std::vector<std::thread> takers;
    for (std::size_t t = 0; t < 8; ++t) {
        takers.emplace_back([&, t] {
            for (int round = 0; round < 20000; ++round) {
                std::size_t bytes = 100 + 37 * t + round % 50;
                if (!budget.take(bytes)) continue;
                if (budget.used() > limit) overLimit = true;
                std::this_thread::yield();  // holds its bytes a moment, as a request does
                budget.giveBack(bytes);
            }
        });
    }
    for (auto& taker : takers) taker.join();
    EXPECT_FALSE(overLimit);
    EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace local
