#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <vector>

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

// Work that waits until all of a burst has started: the pool must grow to
// the whole burst even when it had idle threads as the burst came in (each
// idle thread takes one piece; the rest get new threads).
TEST(Blocking, ABurstOfWaitingWorkAllRuns) {
    constexpr int WARM = 8, BURST = 32, TIMES = 50;
    for (int time = 0; time < TIMES; ++time) {
        {
            std::latch together(WARM);
            std::vector<std::future<void>> warm;
            for (int i = 0; i < WARM; ++i) warm.push_back(core::blocking([&together] { together.arrive_and_wait(); }));
            for (auto& f : warm) f.get();
        }
        // The latch outlives a failed run: its waiters stay blocked on it.
        auto all = std::make_shared<std::latch>(BURST);
        std::vector<std::future<void>> burst;
        for (int i = 0; i < BURST; ++i) burst.push_back(core::blocking([all] { all->arrive_and_wait(); }));
        for (auto& f : burst) ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << time;
    }
}

// A worker of the pool that awaits more blocking work runs it itself, with
// the same answers as a hand-over would give.
TEST(Blocking, AwaitOnAPoolWorkerRunsThere) {
    auto outcome = core::blocking([] {
        const auto self = std::this_thread::get_id();
        auto same = core::await_blocking([self] { return std::this_thread::get_id() == self; });
        auto threw = core::await_blocking([]() -> int { throw std::runtime_error("disk gone"); });
        auto odd = core::await_blocking([]() -> int { throw 5; }, [](const char* what) {
            return std::string(what ? what : "no text");
        });
        return std::tuple(same && *same, threw ? std::string("value") : threw.error(),
                          odd ? std::string("value") : odd.error());
    }).get();
    EXPECT_TRUE(std::get<0>(outcome));
    EXPECT_EQ(std::get<1>(outcome), "disk gone");
    EXPECT_EQ(std::get<2>(outcome), "no text");
    // Off the pool it still hands over.
    auto elsewhere = core::await_blocking([] { return core::on_blocking_pool(); });
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(*elsewhere);
    EXPECT_FALSE(core::on_blocking_pool());
}

TEST(Clock, SleepEndsOnStop) {
    std::stop_source src;
    std::thread t([&] { src.request_stop(); });
    EXPECT_FALSE(core::real_clock().sleep_for(std::chrono::hours(1), src.get_token()));
    t.join();
}

}  // namespace
