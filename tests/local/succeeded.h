#pragma once
// A GoogleTest check that a step of the stand-in was done, naming its error when it was not:
// EXPECT_TRUE(Succeeded(c.run(...))).

#include <gtest/gtest.h>

#include "expected/expected.h"

namespace local {

template <class T, class E>
::testing::AssertionResult Succeeded(const ravix::Expected<T, E>& outcome) {
    if (outcome) return ::testing::AssertionSuccess();
    if constexpr (requires { outcome.error().message; }) {
        return ::testing::AssertionFailure() << "failed: " << outcome.error().message;
    } else {
        return ::testing::AssertionFailure() << "failed: " << outcome.error();
    }
}

}  // namespace local
