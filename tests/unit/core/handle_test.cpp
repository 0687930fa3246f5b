// Handles share one slot: a state set through one copy is seen by every
// other, and a waiter wakes when the slot is filled.
#include "core/handle.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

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
    auto waited = std::async(std::launch::async, [handle] { return *handle.wait(); });
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    handle.set(std::make_shared<int>(3));
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waited.get(), 3);
}

}  // namespace
