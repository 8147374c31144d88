// The memory a search holds: each request within its own limit and all of them within a shared
// total, counted as its vectors allocate on its thread, and given back when it ends.

#include <gtest/gtest.h>

#include "local/core/memory_account.h"

namespace local {
namespace {

// Checks how bytes are charged to one request's account and to the budget it shares with others.
// The first test moves amounts by hand with take and force, so that the two limits are met one at
// a time. The second lets counted vectors do the charging while a scope object makes an account
// current, and the last joins key blocks with no account current. The inner blocks matter: leaving
// one gives the bytes back or ends the charging.
TEST(MemoryAccountTest, ARequestIsRefusedPastItsOwnLimitOrPastTheSharedTotal) {
    MemoryBudget budget(100, 150);
    {
        MemoryAccount first(budget);
        EXPECT_TRUE(first.take(60));
        EXPECT_TRUE(first.check().ok());
        EXPECT_FALSE(first.take(41)) << "60 + 41 passes the request's 100";
        ASSERT_TRUE(first.refusal());
        EXPECT_EQ(first.refusal()->code, "SearchMemoryLimit");
        EXPECT_EQ(first.refusal()->kind, FailureKind::Busy);
        EXPECT_EQ(first.refusal()->retryAfterSeconds, 0) << "asking again cannot help";
        EXPECT_NE(first.refusal()->message.find("--search-memory-limit"), std::string::npos);
        EXPECT_EQ(budget.held(), 60u);

        MemoryAccount second(budget);
        EXPECT_TRUE(second.take(80));
        EXPECT_FALSE(second.take(20)) << "60 + 80 + 20 passes the shared 150";
        ASSERT_TRUE(second.refusal());
        EXPECT_EQ(second.refusal()->code, "SearchMemoryBusy");
        EXPECT_EQ(second.refusal()->retryAfterSeconds, searchMemoryRetrySeconds);
        EXPECT_NE(second.refusal()->message.find("--search-memory-total"), std::string::npos);
        // A refused take leaves nothing behind: 60 + 80 are held, and neither the 41 nor the 20
        // was added.
        EXPECT_EQ(budget.held(), 140u);
        // Memory already taken is counted whatever the limits say.
        second.force(5);
        EXPECT_EQ(second.held(), 85u);
    }
    EXPECT_EQ(budget.held(), 0u) << "an account gives back all it held when it ends";
}

TEST(MemoryAccountTest, VectorsCountToTheAccountCurrentOnTheirThreadAlone) {
    MemoryBudget budget(1 << 20, 1 << 20);
    MemoryAccount account(budget);
    CountedKeys outside(1000);
    EXPECT_EQ(account.held(), 0u) << "no account was current";
    {
        MemoryAccount::OnThisThread current(account);
        CountedKeys keys(1000);
        EXPECT_EQ(account.held(), 8000u);
        keys = CountedKeys();
        EXPECT_EQ(account.held(), 0u);
        // 200000 keys of 8 bytes are 1600000 bytes against 1048576. The resize itself still
        // succeeds, so the caller learns of the passed limit from check.
        keys.resize(200000);
        EXPECT_FALSE(account.check().ok()) << "1.6 MB passes the 1 MiB limit; the next check ends the request";
    }
    EXPECT_EQ(MemoryAccount::current(), nullptr);
}

TEST(MemoryAccountTest, KeyBlocksJoinIntoOneSetOfTheirExactSize) {
    // The counts lie on both sides of 512, above which the exact capacity is asserted too.
    for (std::size_t count : {0u, 1u, 511u, 512u, 70000u, 300000u}) {
        KeyBlocks blocks;
        for (std::size_t key = 0; key < count; ++key) blocks.push(static_cast<std::int64_t>(key * 3));
        CountedKeys keys = blocks.joined();
        ASSERT_EQ(keys.size(), count);
        for (std::size_t at = 0; at < count; ++at) ASSERT_EQ(keys[at], static_cast<std::int64_t>(at * 3)) << count;
        if (count > 512) {
            EXPECT_EQ(keys.capacity(), count) << "joined blocks take no room to grow";
        }
    }
}

}  // namespace
}  // namespace local
