// The one error shape of the stand-in: what becomes a value, what becomes an error, and moving out.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "local/core/expected.h"
#include "local/api/reply.h"

namespace local {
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

TEST(ExpectedTest, StatusAndResultCarryTheirErrors) {
    Status done;
    EXPECT_TRUE(done.ok());
    Status failed = std::string("disk full");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "disk full");

    Result<int> refused = notFound("ProjectNotExist", "no such project");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, FailureKind::NotFound);
    EXPECT_EQ(Reply(refused.error()).status, 404);
    EXPECT_EQ(refused.error().code, "ProjectNotExist");
}

TEST(ExpectedTest, MovesAMoveOnlyValueOut) {
    Expected<std::unique_ptr<int>> made = std::make_unique<int>(7);
    ASSERT_TRUE(made.ok());
    std::unique_ptr<int> taken = *std::move(made);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace local
