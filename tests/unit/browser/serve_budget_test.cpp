// The program's budget of served bodies: the bytes held at once and the
// loads worked on at once, the rest waiting their turn in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "browser/serve_budget.h"
#include "support/wait.h"

namespace {

using browser::ServeBudget;

TEST(ServeBudget, TakesWaitInTheOrderTheyBeganAndNeverPassTheBudget) {
    static ServeBudget budget({.bytes = 100, .at_once = 4, .waiting = 4, .waiting_bytes = 100});
    EXPECT_FALSE(budget.take(101)) << "more than the whole budget never comes";
    std::optional<ServeBudget::Hold> first = budget.take(60);
    ASSERT_TRUE(first);
    // A take that does not fit waits; a smaller one after it, which would
    // fit, waits behind it.
    testing_support::Background<std::optional<ServeBudget::Hold>> big([] { return budget.take(50); },
                                                                      [&] { first.reset(); });
    ASSERT_TRUE(testing_support::wait_for([] { return budget.takers() == 1; }));
    testing_support::Background<std::optional<ServeBudget::Hold>> small([] { return budget.take(10); },
                                                                        [&] { first.reset(); });
    ASSERT_TRUE(testing_support::wait_for([] { return budget.takers() == 2; }));
    EXPECT_EQ(budget.held(), 60u);
    first.reset();
    auto b = big.get();
    auto s = small.get();
    ASSERT_TRUE(b && s);
    EXPECT_EQ(budget.held(), 60u);
    EXPECT_EQ(budget.peak(), 60u);
    b.reset();
    s.reset();
    EXPECT_EQ(budget.held(), 0u);
}

// Loads run at most `at_once` at a time, the others start in the order they
// came as places free up, and one past the waiting room is refused at once.
TEST(ServeBudget, LoadsRunAtMostSoManyAtOnceAndWaitTheirTurn) {
    static ServeBudget budget({.bytes = 100, .at_once = 2, .waiting = 3, .waiting_bytes = 100});
    struct Gates {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<int> started;
        int opened = 0;
    };
    auto gates = std::make_shared<Gates>();
    std::vector<int> refused;
    auto submit = [&](int n, size_t carried) {
        budget.submit(
            carried,
            [gates, n] {
                std::unique_lock lock(gates->mutex);
                gates->started.push_back(n);
                gates->cv.notify_all();
                gates->cv.wait(lock, [&] { return gates->opened > n; });
            },
            [&refused, n](ServeBudget::Refusal why) {
                EXPECT_EQ(why, ServeBudget::Refusal::Busy);
                refused.push_back(n);
            });
    };
    auto open_up_to = [&](int n) {
        std::lock_guard lock(gates->mutex);
        gates->opened = n;
        gates->cv.notify_all();
    };
    testing_support::ScopeExit release([&] { open_up_to(100); });
    auto started = [&] {
        std::lock_guard lock(gates->mutex);
        return gates->started;
    };
    submit(0, 10);
    submit(1, 10);
    submit(2, 10);
    submit(3, 80);
    submit(4, 20);  // its address would bring the waiting ones past 100 bytes
    submit(5, 10);
    submit(6, 10);  // past the three that may wait
    EXPECT_EQ(refused, (std::vector<int>{4, 6}));
    ASSERT_TRUE(testing_support::wait_for([&] { return started().size() == 2; }));
    EXPECT_EQ(budget.running(), 2u);
    EXPECT_EQ(budget.waiting(), 3u);
    open_up_to(1);
    ASSERT_TRUE(testing_support::wait_for([&] { return started().size() == 3; }));
    open_up_to(100);
    ASSERT_TRUE(testing_support::wait_for([&] { return budget.running() == 0; }));
    auto order = started();
    EXPECT_EQ(order.size(), 5u);
    EXPECT_EQ(order[2], 2);  // the first to wait was the first to start
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 5}));
}

}  // namespace
