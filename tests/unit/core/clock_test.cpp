// The manual clock: waits count as parked sleepers, so a test moves time
// only once the code under test provably waits on it.
#include "core/clock.h"

#include <atomic>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Background;

TEST(ManualClock, ASleeperIsParkedUntilItsDeadlineComes) {
    core::ManualClock clock;
    const auto start = clock.now();
    std::stop_source stop;
    Background<bool> sleeper([&] { return clock.sleep_for(10s, stop.get_token()); }, [&] { stop.request_stop(); });
    ASSERT_TRUE(clock.await_deadline(start + 10s));
    ASSERT_EQ(clock.sleepers().size(), 1u);
    EXPECT_EQ(clock.sleepers()[0].deadline, start + 10s);

    clock.advance(9s);
    EXPECT_EQ(clock.sleepers().size(), 1u);  // still ahead: it sleeps on
    EXPECT_FALSE(sleeper.ready());
    clock.advance(1s);
    // Due: no longer parked from the moment time moved.
    EXPECT_TRUE(clock.sleepers().empty());
    EXPECT_TRUE(sleeper.get());
}

TEST(ManualClock, WaitsThatNeedNoTimeNeverPark) {
    core::ManualClock clock;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    EXPECT_TRUE(clock.wait_until(cv, lock, clock.now() + 1h, {}, [] { return true; }));
    EXPECT_FALSE(clock.wait_until(cv, lock, clock.now(), {}, [] { return false; }));
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(clock.wait_until(cv, lock, core::Clock::Time::max(), stopped.get_token(), [] { return false; }));
    EXPECT_TRUE(clock.sleepers().empty());
    // Nothing parks, so an await gives up after its limit.
    EXPECT_FALSE(clock.await_parked(1, 20ms));
}

TEST(ManualClock, ANotifyEndsAParkedWait) {
    core::ManualClock clock;
    std::mutex m;
    std::condition_variable_any cv;
    bool set = false;
    Background<bool> waiter(
        [&] {
            std::unique_lock lock(m);
            return clock.wait_until(cv, lock, core::Clock::Time::max(), {}, [&] { return set; });
        },
        [&] {
            {
                std::lock_guard lock(m);
                set = true;
            }
            cv.notify_all();
        });
    ASSERT_TRUE(clock.await_deadline(core::Clock::Time::max()));
    {
        std::lock_guard lock(m);
        set = true;
    }
    cv.notify_all();
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(clock.sleepers().empty());
}

TEST(ManualClock, RunUntilMovesFromDeadlineToDeadline) {
    // Two loops of different pace; time moves only while both sleep, to the
    // nearer deadline each time.
    core::ManualClock clock;
    const auto start = clock.now();
    std::stop_source stop;
    std::atomic<int> fast{0}, slow{0};
    auto loop = [&](std::chrono::seconds every, std::atomic<int>& count) {
        return [&, every] {
            while (clock.sleep_for(every, stop.get_token())) ++count;
        };
    };
    Background<void> a(loop(3s, fast), [&] { stop.request_stop(); });
    Background<void> b(loop(5s, slow), [&] { stop.request_stop(); });

    EXPECT_TRUE(clock.run_until([&] { return slow == 4; }, 1h, 2));
    EXPECT_EQ(clock.now() - start, 20s);
    EXPECT_TRUE(clock.await_parked(2));
    EXPECT_EQ(fast, 6);

    // The limit ends the run, with time at exactly the limit.
    EXPECT_FALSE(clock.run_until([] { return false; }, 7s, 2));
    EXPECT_EQ(clock.now() - start, 27s);
    EXPECT_EQ(fast, 9);
    EXPECT_EQ(slow, 5);
}

}  // namespace
