// The failure shape both programs share: what becomes a value, what becomes an error, and moving out.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "expected/expected.h"

namespace ravix {
namespace {

TEST(ExpectedTest, TextIsAnErrorEvenWhereItWouldConvertToTheValue) {
    // A string literal converts to bool: taken as a value, a refusal would read as "true".
    Expected<bool> refused = "the database is closed";
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the database is closed");

    Expected<bool> no = false;
    ASSERT_TRUE(no.ok());
    EXPECT_FALSE(*no);
}

TEST(ExpectedTest, StatusCarriesItsError) {
    Status done;
    EXPECT_TRUE(done.ok());
    Status failed = std::string("disk full");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "disk full");
}

TEST(ExpectedTest, MovesAMoveOnlyValueOut) {
    Expected<std::unique_ptr<int>> made = std::make_unique<int>(7);
    ASSERT_TRUE(made.ok());
    std::unique_ptr<int> taken = *std::move(made);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace ravix
