#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/runtime.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(OneShot, ValueClosedAndTimeOut) {
    core::ManualClock clock;
    auto ch = core::OneShot<int>::make();
    std::optional<int> out;

    // Time-out measured on the injected clock: 540 s pass in milliseconds.
    const auto deadline = clock.now() + 540s;
    testing_support::Background<core::WaitStatus> waiter(
        [&] {
            std::optional<int> none;
            return ch->wait_until(none, deadline, clock);
        },
        [&] { ch->close(); });
    ASSERT_TRUE(clock.await_deadline(deadline));
    clock.advance(540s);
    EXPECT_EQ(waiter.get(), core::WaitStatus::TimedOut);

    EXPECT_TRUE(ch->send(7));
    EXPECT_FALSE(ch->send(8));
    EXPECT_EQ(ch->wait_until(out, clock.now() + 1s, clock), core::WaitStatus::Value);
    EXPECT_EQ(out, 7);

    auto closed = core::OneShot<int>::make();
    closed->close();
    EXPECT_FALSE(closed->send(1));
    EXPECT_EQ(closed->wait(out), core::WaitStatus::Closed);
}

TEST(OneShot, StopEndsTheWait) {
    auto ch = core::OneShot<int>::make();
    std::stop_source src;
    std::optional<int> out;
    std::thread t([&] { src.request_stop(); });
    EXPECT_EQ(ch->wait(out, src.get_token()), core::WaitStatus::Stopped);
    t.join();
}

TEST(StopSignal, KeepsOneSignalWhenNobodyWaits) {
    core::ManualClock clock;
    core::StopSignal s;
    s.notify();
    s.notify();  // still one
    EXPECT_TRUE(s.wait_until(clock.now() + 1s, clock));
    EXPECT_FALSE(s.try_take());

    // A listener stored later fires at once for a stored signal.
    s.notify();
    std::atomic<int> fired{0};
    s.add_listener([&] { ++fired; });
    EXPECT_EQ(fired, 1);

    // A registered listener is woken instead of storing.
    core::StopSignal t;
    auto id = t.add_listener([&] { ++fired; });
    t.notify();
    EXPECT_EQ(fired, 2);
    t.remove_listener(id);
    EXPECT_FALSE(t.try_take());
}

TEST(StopSignal, WakesAWaiter) {
    core::StopSignal s;
    std::thread t([&] { s.notify(); });
    EXPECT_TRUE(s.wait_until(core::Clock::Time::max()));
    t.join();
}

TEST(Blocking, RunsWorkAndReturnsResults) {
    std::vector<std::future<int>> futures;
    for (int i = 0; i < 64; ++i) futures.push_back(core::blocking([i] { return i * i; }));
    int sum = 0;
    for (auto& f : futures) sum += f.get();
    EXPECT_EQ(sum, 85344);
    EXPECT_LE(core::blocking_pool_threads(), 512u);
}

TEST(Clock, SleepEndsOnStop) {
    std::stop_source src;
    std::thread t([&] { src.request_stop(); });
    EXPECT_FALSE(core::real_clock().sleep_for(std::chrono::hours(1), src.get_token()));
    t.join();
}

}  // namespace
