// A failure of the stand-in keeps its kind, its code and its message to the reply.

#include <gtest/gtest.h>

#include "local/api/reply.h"

namespace local {
namespace {

TEST(FailureTest, AResultCarriesItsFailureWithItsKindToTheReply) {
    Result<int> refused = notFound("ProjectNotExist", "no such project");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, FailureKind::NotFound);
    EXPECT_EQ(Reply(refused.error()).status, 404);
    EXPECT_EQ(refused.error().code, "ProjectNotExist");
}

}  // namespace
}  // namespace local
