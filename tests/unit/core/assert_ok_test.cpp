// ASSERT_OK yields the value, or fails the test and ends it there.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

core::Expected<int> answer(bool ok) {
    if (!ok) return core::fail("no answer");
    return 42;
}

// Set when the statement after a failed ASSERT_OK ran.
bool g_ran_on = false;

void unwrap_failure() {
    int v = ASSERT_OK(answer(false));
    g_ran_on = true;
    (void)v;
}

TEST(AssertOk, YieldsTheValue) {
    EXPECT_EQ(ASSERT_OK(answer(true)), 42);
    ASSERT_OK(core::Expected<void>(core::ok()));
}

TEST(AssertOk, AnErrorFailsAndStopsTheTest) {
    g_ran_on = false;
    EXPECT_FATAL_FAILURE(unwrap_failure(), "error: no answer");
    EXPECT_FALSE(g_ran_on);
}

}  // namespace
