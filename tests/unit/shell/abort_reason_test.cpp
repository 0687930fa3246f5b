// What the process writes on standard error when it aborts: the reason,
// whichever way the abort came.
#include <stdexcept>
#include <string>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "shell/shell.h"

namespace {

struct Case {
    const char* name;
    void (*abort_now)();
    const char* says;  // a regular expression over standard error
};

// Thrown on a thread of its own, where nothing catches it.
template <class E>
void throw_uncaught(E thrown) {
    std::thread([thrown] { throw thrown; }).join();
}

TEST(AbortReasonDeathTest, EveryWayToAbortLeavesItsReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Case cases[] = {
        {"uncaught std exception", [] { throw_uncaught(std::runtime_error("disk on fire")); },
         "aborting: uncaught exception std::runtime_error: disk on fire"},
        {"uncaught non-exception", [] { throw_uncaught(42); }, "aborting: uncaught exception int\n"},
        {"terminate without exception", [] { std::terminate(); },
         "aborting: terminate called without an active exception"},
        {"g_error", [] { g_log("Quelt", G_LOG_LEVEL_ERROR, "the sky fell %d", 3); },
         "aborting: fatal GLib error in Quelt: the sky fell 3"},
        {"critical made fatal",
         [] {
             g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
             g_critical("assertion '%s' failed", "x != NULL");
         },
         "aborting: fatal GLib critical: assertion 'x != NULL' failed"},
        {"structured error", [] { g_log_structured("Quelt", G_LOG_LEVEL_ERROR, "MESSAGE", "structured %s", "end"); },
         "aborting: fatal GLib error in Quelt: structured end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                shell::say_why_on_abort();
                c.abort_now();
            },
            c.says);
    }
}

// Messages that do not end the program still go where GLib sends them, and
// the call may come more than once.
TEST(AbortReasonDeathTest, OtherMessagesPassAsBefore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            shell::say_why_on_abort();
            shell::say_why_on_abort();
            g_warning("just a warning");
            g_log_structured("Quelt", G_LOG_LEVEL_CRITICAL, "MESSAGE", "structured critical");
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "WARNING \\*\\*: .*just a warning(.|\n)*CRITICAL \\*\\*: .*structured critical");
}

}  // namespace
