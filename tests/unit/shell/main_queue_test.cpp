// Work handed to the main thread: order, never inline, nothing run after
// the loop ended, and no wait that can hang when there is no loop.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/main_queue.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "support/wait.h"

namespace shell::detail {
namespace {

using namespace std::chrono_literals;

// Iterates `context` until `done` or the wait limit.
bool pump(GMainContext* context, const std::function<bool()>& done) {
    // The deadline bounds the pump, so work that never runs fails the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + testing_support::kWaitLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // With may_block FALSE the iteration returns even when nothing is ready, so done and the
        // deadline are checked again after every pass.
        g_main_context_iteration(context, FALSE);
        std::this_thread::yield();
    }
    return true;
}

TEST(MainQueue, RunsEveryPostInOrderOnTheLoopThread) {
    // A private context keeps this queue's work apart from the default context used by the
    // MainThread test.
    GMainContext* context = g_main_context_new();
    {
        // The queue lives in an inner scope so it is destroyed before its context is unreferenced.
        MainQueue queue(context);
        constexpr int THREADS = 4, EACH = 500;
        std::vector<std::vector<int>> seen(THREADS);
        std::atomic<int> ran{0};
        // The test thread is the loop thread here because it is the one that calls pump.
        const auto loop_thread = std::this_thread::get_id();
        std::atomic<bool> wrong_thread{false};
        std::vector<std::thread> posters;
        for (int t = 0; t < THREADS; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < EACH; ++i) {
                    // Each task records its poster's index. Order must hold per poster, while
                    // tasks from different posters may interleave.
                    queue.post([&, t, i] {
                        if (std::this_thread::get_id() != loop_thread) wrong_thread = true;
                        seen[t].push_back(i);
                        ++ran;
                    });
                }
            });
        }
        // Posting needs no loop: the posters are done before anything runs.
        for (auto& p : posters) p.join();
        // With 4 posters of 500 tasks each, 2000 tasks must run.
        ASSERT_TRUE(pump(context, [&] { return ran == THREADS * EACH; }));
        EXPECT_FALSE(wrong_thread);
        for (int t = 0; t < THREADS; ++t) {
            ASSERT_EQ(seen[t].size(), size_t(EACH));
            // seen is only written on the loop thread, which is why it needs no lock.
            for (int i = 0; i < EACH; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
        }

        // A post from the loop thread itself waits for the next iteration.
        bool inner = false;
        queue.post([&] {
            // A post made from inside a running task must not run inline, so inner is still false
            // right after it.
            queue.post([&] { inner = true; });
            EXPECT_FALSE(inner);
        });
        ASSERT_TRUE(pump(context, [&] { return inner; }));
    }
    g_main_context_unref(context);
}

TEST(MainQueue, ClosedQueueDestroysWorkUnrun) {
    GMainContext* context = g_main_context_new();
    MainQueue queue(context);
    auto witness = std::make_shared<int>(0);
    std::weak_ptr<int> alive = witness;
    bool ran = false;
    // The lambda holds a copy of witness. Once the local is reset, that copy is the only owner, so
    // alive expires only when the queued task itself is destroyed.
    queue.post([&ran, w = witness] { ran = true; });
    witness.reset();
    queue.close();
    EXPECT_TRUE(alive.expired()) << "queued work must be released at close";
    // A post after close is dropped as well, so draining the context below must not run it.
    queue.post([&ran] { ran = true; });
    // g_main_context_iteration returns FALSE once nothing was dispatched, which ends the drain.
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_FALSE(ran);

    // After open, posts run again.
    queue.open();
    queue.post([&ran] { ran = true; });
    ASSERT_TRUE(pump(context, [&] { return ran; }));
    g_main_context_unref(context);
}

TEST(MainThread, InvokeRunsInlineOnTheLoopThreadAndWaitsElsewhere) {
    GMainContext* context = g_main_context_default();
    // Once this thread has acquired the default context, it counts as the main thread, as the next
    // check expects.
    ASSERT_TRUE(g_main_context_acquire(context));
    EXPECT_TRUE(shell::on_main_thread());
    int value = 0;
    // On the loop thread the function runs at once, and the returned future already holds its
    // result.
    auto inline_result = shell::invoke([&] { return ++value; });
    EXPECT_EQ(value, 1) << "ran inline";
    EXPECT_EQ(inline_result.get(), 1);

    std::future<std::thread::id> from_worker;
    std::thread worker([&] {
        EXPECT_FALSE(shell::on_main_thread());
        // invoke returns without waiting here: the worker is joined before pump lets the function
        // run.
        from_worker = shell::invoke([] { return std::this_thread::get_id(); });
    });
    worker.join();
    ASSERT_TRUE(pump(context, [&] { return from_worker.wait_for(0s) == std::future_status::ready; }));
    // The function ran on the test thread, the owner of the context.
    EXPECT_EQ(from_worker.get(), std::this_thread::get_id());
    // Gives up ownership of the default context acquired above.
    g_main_context_release(context);
}

TEST(MainThread, ShellCallsFromAWorkerFailAtOnceWithoutARunningApplication) {
    // With no running application, each shell call from a worker returns its failure at once
    // instead of waiting for a loop that never runs.
    std::thread([] {
        auto url = shell::window_url("main");
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error(), "the application is not running");
        EXPECT_FALSE(shell::window_exists("main"));
        EXPECT_FALSE(shell::create_window({}));
        EXPECT_FALSE(shell::open_url("https://example.invalid/"));
        EXPECT_EQ(shell::pick_folder("never shown"), std::nullopt);
    }).join();
}

}  // namespace
}  // namespace shell::detail
