// The thread checks: nothing is checked before the shell names its main
// thread; afterwards, debug builds stop a function on the wrong thread.
#include "core/threads.h"

#include <thread>
#include <vector>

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

// A thread gets a signal stack for the life of the object and its own
// setting back after it; one that has a stack (a sanitizer's) keeps it.
TEST(SignalStack, LastsWhileItLivesAndKeepsOneAlreadyThere) {
    std::thread([] {
        stack_t seen{};
        ASSERT_EQ(sigaltstack(nullptr, &seen), 0);
        if (!(seen.ss_flags & SS_DISABLE)) GTEST_SKIP() << "the thread starts with a signal stack here";
        {
            core::SignalStack stack;
            ASSERT_EQ(sigaltstack(nullptr, &seen), 0);
            EXPECT_FALSE(seen.ss_flags & SS_DISABLE);
            EXPECT_EQ(seen.ss_size, core::SignalStack::SIZE);
        }
        ASSERT_EQ(sigaltstack(nullptr, &seen), 0);
        EXPECT_TRUE(seen.ss_flags & SS_DISABLE);

        std::vector<char> own(core::SignalStack::SIZE);
        stack_t set{};
        set.ss_sp = own.data();
        set.ss_size = own.size();
        ASSERT_EQ(sigaltstack(&set, nullptr), 0);
        {
            core::SignalStack stack;
            ASSERT_EQ(sigaltstack(nullptr, &seen), 0);
            EXPECT_EQ(seen.ss_sp, own.data());
        }
        ASSERT_EQ(sigaltstack(nullptr, &seen), 0);
        EXPECT_EQ(seen.ss_sp, own.data());
        set.ss_flags = SS_DISABLE;
        sigaltstack(&set, nullptr);
    }).join();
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
