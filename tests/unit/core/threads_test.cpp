// The thread checks: nothing is checked before the shell names its main
// thread; afterwards, debug builds stop a function on the wrong thread.
#include "core/threads.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

std::thread::id g_main;
bool is_test_main() { return std::this_thread::get_id() == g_main; }

TEST(ThreadChecks, KnowTheMainThreadOnlyOnceNamed) {
    core::set_main_thread_probe(nullptr);
    EXPECT_FALSE(core::on_main_thread());
    EXPECT_FALSE(core::off_main_thread());

    g_main = std::this_thread::get_id();
    core::set_main_thread_probe(&is_test_main);
    EXPECT_TRUE(core::on_main_thread());
    bool worker_on = true, worker_off = false;
    std::thread([&] {
        worker_on = core::on_main_thread();
        worker_off = core::off_main_thread();
    }).join();
    EXPECT_FALSE(worker_on);
    EXPECT_TRUE(worker_off);
    core::set_main_thread_probe(nullptr);
}

#ifndef NDEBUG
void blocks() { QUELT_ASSERT_MAY_BLOCK(); }
void main_only() { QUELT_ASSERT_MAIN_THREAD(); }

TEST(ThreadChecksDeathTest, DebugBuildsStopAFunctionOnTheWrongThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_main = std::this_thread::get_id();
    core::set_main_thread_probe(&is_test_main);
    EXPECT_DEATH(blocks(), "blocks blocks; never on the main thread");
    // A thread that is not the main one.
    core::set_main_thread_probe([] { return false; });
    EXPECT_DEATH(main_only(), "main_only runs on the main thread only");
    core::set_main_thread_probe(nullptr);
}
#endif

}  // namespace
