// Handles share one slot: a state set through one copy is seen by every
// other, and a waiter wakes when the slot is filled.
#include "core/handle.h"

#include <gtest/gtest.h>

#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(Handle, CopiesShareTheSlot) {
    core::Handle<int> a;
    core::Handle<int> b = a;
    EXPECT_EQ(b.get(), nullptr);
    a.set(std::make_shared<int>(7));
    ASSERT_TRUE(b.get());
    EXPECT_EQ(*b.get(), 7);
    b.reset();
    EXPECT_EQ(a.get(), nullptr);
    // A separate handle has a slot of its own.
    core::Handle<int> other(std::make_shared<int>(1));
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(*other.get(), 1);
}

TEST(Handle, WaitReturnsOnceTheSlotIsFilled) {
    core::Handle<int> handle;
    // However the test ends, the slot gets filled so the waiter returns.
    testing_support::Background<int> waited([handle] { return *handle.wait(); },
                                            [handle] {
                                                if (!handle.get()) handle.set(std::make_shared<int>(0));
                                            });
    EXPECT_FALSE(waited.wait(50ms));
    handle.set(std::make_shared<int>(3));
    EXPECT_EQ(waited.get(), 3);
}

}  // namespace
