// What the process writes on standard error when it aborts: the reason,
// whichever way the abort came.
#include <stdexcept>
#include <string>
#include <thread>

#include <csignal>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/shell.h"

namespace {

struct Case {
    const char* name;
    void (*abort_now)();
    const char* says;  // a regular expression over standard error
};

// The crashes below leave no core file behind in the test's folder.
void no_core() {
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

// Another process sends `sig` to this one, as `kill` from a terminal would.
void sent_from_outside(int sig) {
    no_core();
    const pid_t self = ::getpid();
    const pid_t sender = ::fork();
    if (sender == 0) {
        ::kill(self, sig);
        ::_exit(0);
    }
    ::waitpid(sender, nullptr, 0);
    // The signal is delivered by now; were it not, the test fails below.
    ::pause();
}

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
        // As G_DEBUG=fatal-warnings makes a warning that GTK or dconf logs.
        {"structured warning made fatal",
         [] {
             g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
             g_log_structured_standard("dconf", G_LOG_LEVEL_WARNING, __FILE__, G_STRINGIFY(__LINE__), G_STRFUNC,
                                       "unable to open file '%s'", "/nowhere");
         },
         "aborting: fatal GLib warning in dconf: unable to open file '/nowhere'"},
        {"a write through a null pointer",
         [] {
             no_core();
             *static_cast<volatile int*>(nullptr) = 1;
         },
         "aborting: signal SIGSEGV at address 0x0\n"},
        // A trap instruction: the sanitizers have no say in it, unlike a
        // division by zero.
        {"an illegal instruction",
         [] {
             no_core();
             __builtin_trap();
         },
         "aborting: signal SIGILL at address 0x[0-9a-f]+\n"},
        {"SIGSEGV sent by another process", [] { sent_from_outside(SIGSEGV); },
         "aborting: signal SIGSEGV sent by process [0-9]+\n"},
        {"SIGABRT sent by another process", [] { sent_from_outside(SIGABRT); },
         "aborting: signal SIGABRT sent by process [0-9]+\n"},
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

// The program's own abort() has said why already (or the library that called
// it has): no second line.
TEST(AbortReasonDeathTest, OwnAbortAddsNoSignalLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            shell::say_why_on_abort();
            no_core();
            std::abort();
        },
        ::testing::Not(::testing::HasSubstr("aborting: signal")));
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
