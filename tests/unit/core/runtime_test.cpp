#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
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

// Waiting on the pool for the pool is a wake-up for nothing, and with every
// thread waiting so, nothing would run the work.
TEST(Blocking, AwaitOnThePoolRunsInPlace) {
    auto outer = core::blocking([] {
        auto inner = core::run_on_pool([] { return std::this_thread::get_id(); });
        auto thrown = core::run_on_pool([]() -> int { throw std::runtime_error("boom"); },
                                        [](const char* what) { return std::string("crashed: ") + what; });
        return std::pair{inner && *inner == std::this_thread::get_id(),
                         thrown ? std::string("no error") : thrown.error()};
    });
    auto [in_place, error] = outer.get();
    EXPECT_TRUE(in_place);
    EXPECT_EQ(error, "crashed: boom");
}

// Tasks given in a row each find a thread, however many stood idle: each
// of these holds its thread until all have started.
TEST(Blocking, TasksGivenInARowEachGetAThread) {
    // Each round starts with the threads of the last one going idle.
    for (int round = 0; round < 20; ++round) {
        const int n = static_cast<int>(core::blocking_pool_threads()) + 2;
        auto started = std::make_shared<std::atomic<int>>(0);
        std::promise<void> release;  // an unkept promise releases them too
        std::shared_future<void> released = release.get_future().share();
        std::vector<std::future<void>> held;
        for (int i = 0; i < n; ++i)
            held.push_back(core::blocking([started, released] {
                ++*started;
                released.wait();
            }));
        ASSERT_TRUE(testing_support::wait_for([&] { return *started == n; })) << "round " << round;
        release.set_value();
        for (auto& f : held) f.get();
    }
}

// Idle threads retire after ten seconds, all but the last, which then still
// takes work. Takes some 25 seconds.
TEST(Blocking, TheLastIdleThreadStays) {
    std::vector<std::future<void>> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto started = std::make_shared<std::atomic<int>>(0);
    // Ended on every way out: a promise that goes unkept releases them too.
    for (int i = 0; i < 3; ++i)
        held.push_back(core::blocking([started, released] {
            ++*started;
            released.wait();
        }));
    ASSERT_TRUE(testing_support::wait_for([&] { return *started == 3; }));
    release.set_value();
    for (auto& f : held) f.get();
    ASSERT_TRUE(testing_support::wait_for([] { return core::blocking_pool_threads() <= 1; }));
    // Past another idle period, the last one is still there.
    EXPECT_FALSE(
        testing_support::wait_for([] { return core::blocking_pool_threads() == 0; }, std::chrono::seconds(15)));
    EXPECT_EQ(core::blocking_pool_threads(), 1u);
    EXPECT_EQ(core::blocking([] { return 7; }).get(), 7);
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
        for (auto& f : burst) ASSERT_EQ(f.wait_for(testing_support::kWaitLimit), std::future_status::ready) << time;
    }
}

// The group ends only once the helpers that began have ended; one that had
// not begun by then never runs, its task given back unrun.
TEST(HelperGroup, JoinWaitsForTheHelpersThatBeganAndDropsTheRest) {
    std::atomic<int> began = 0, ended = 0;
    std::atomic<bool> open = false, late_ran = false;
    auto late = std::make_shared<int>(0);
    {
        core::HelperGroup group;
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(group.add([&] {
                ++began;
                EXPECT_TRUE(testing_support::wait_for([&] { return open.load(); }));
                ++ended;
            }));
        ASSERT_TRUE(testing_support::wait_for([&] { return began == 4; }));
        std::thread opener([&] { open = true; });
        group.join();
        EXPECT_EQ(ended, 4);
        opener.join();
        EXPECT_TRUE(group.add([&late_ran, late] { late_ran = true; }));
    }
    ASSERT_TRUE(testing_support::wait_for([&] { return late.use_count() == 1; }));
    EXPECT_FALSE(late_ran);
}

// A machine out of threads: the helper is refused with the reason, its task
// dropped unrun, and the group still ends. In a process of its own, where
// the pool has no thread yet.
TEST(HelperGroup, AHelperThatGetsNoThreadIsRefusedWithTheReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            core::refuse_new_threads_for_tests(true);
            auto task = std::make_shared<int>(0);
            {
                core::HelperGroup group;
                auto added = group.add([task] { ++*task; });
                if (added || added.error() != "no thread could be started for it (Resource temporarily unavailable "
                                              "(os error 11))")
                    std::_Exit(1);
            }
            std::_Exit(task.use_count() == 1 && *task == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// A task that gets no thread, whichever way it is started: refused with the
// reason and dropped unrun; once threads can be had again, tasks run.
TEST(Spawn, ATaskThatGetsNoThreadIsRefusedWithTheReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string reason =
                "no thread could be started for it (Resource temporarily unavailable (os error 11))";
            core::refuse_new_threads_for_tests(true);
            auto task = std::make_shared<int>(0);
            auto detached = core::spawn("refused", [task] { ++*task; });
            auto joinable = core::spawn_joinable("refused", [task](std::stop_token) { ++*task; });
            if (detached || detached.error() != reason) std::_Exit(1);
            if (joinable || joinable.error() != reason) std::_Exit(2);
            if (task.use_count() != 1 || *task != 0) std::_Exit(3);

            core::refuse_new_threads_for_tests(false);
            std::promise<void> ran;
            auto later = core::spawn("allowed", [&ran] { ran.set_value(); });
            if (!later || ran.get_future().wait_for(600s) != std::future_status::ready) std::_Exit(4);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Clock, SleepEndsOnStop) {
    std::stop_source src;
    std::thread t([&] { src.request_stop(); });
    EXPECT_FALSE(core::real_clock().sleep_for(std::chrono::hours(1), src.get_token()));
    t.join();
}

}  // namespace
