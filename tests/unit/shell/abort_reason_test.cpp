// What the process writes on standard error when it aborts: the reason,
// whichever way the abort came.
#include <future>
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

#include "core/runtime.h"
#include "core/threads.h"
#include "shell/shell.h"

namespace {

struct Case {
    const char* name;
    void (*abort_now)();
    const char* says;  // a regular expression over standard error
    // Levels made fatal before the program starts, as G_DEBUG does.
    GLogLevelFlags made_fatal = GLogLevelFlags(0);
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

// Calls itself until the stack runs out; the frames are small, so that the
// stack's guard page is hit rather than stepped over.
volatile int g_bottom = -1;  // never reached
[[gnu::noinline]] int overflow(int depth) {
    volatile char frame[128];
    frame[0] = char(depth);
    if (depth == g_bottom) return 0;
    return overflow(depth + 1) + frame[0];
}

// The stack of a thread the program starts runs out.
void overflow_on_task() {
    no_core();
    ASSERT_TRUE(core::spawn("deep", [] { overflow(0); }));
    ::pause();
}
void overflow_on_pool() {
    no_core();
    ASSERT_TRUE(core::blocking_detached([] { overflow(0); }));
    ::pause();
}
void overflow_on_joinable_task() {
    no_core();
    auto task = core::spawn_joinable("deep", [](std::stop_token) { overflow(0); });
    ASSERT_TRUE(task);
    ::pause();
}
// As the threads do that the program starts by hand.
void overflow_on_own_thread() {
    no_core();
    std::thread([] {
        core::SignalStack signal_stack;
        overflow(0);
    }).join();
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
        {"critical made fatal", [] { g_critical("assertion '%s' failed", "x != NULL"); },
         "aborting: fatal GLib critical: assertion 'x != NULL' failed",
         GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL)},
        {"structured error", [] { g_log_structured("Quelt", G_LOG_LEVEL_ERROR, "MESSAGE", "structured %s", "end"); },
         "aborting: fatal GLib error in Quelt: structured end"},
        // As G_DEBUG=fatal-warnings makes a warning that GTK or dconf logs.
        {"structured warning made fatal",
         [] {
             g_log_structured_standard("dconf", G_LOG_LEVEL_WARNING, __FILE__, G_STRINGIFY(__LINE__), G_STRFUNC,
                                       "unable to open file '%s'", "/nowhere");
         },
         "aborting: fatal GLib warning in dconf: unable to open file '/nowhere'",
         GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)},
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
        // `kill -TRAP`, and the signals of a system call refused by a
        // filter and of CPU time and file size limits.
        {"SIGTRAP sent by another process", [] { sent_from_outside(SIGTRAP); },
         "aborting: signal SIGTRAP sent by process [0-9]+\n"},
        {"SIGSYS sent by another process", [] { sent_from_outside(SIGSYS); },
         "aborting: signal SIGSYS sent by process [0-9]+\n"},
        {"SIGXCPU sent by another process", [] { sent_from_outside(SIGXCPU); },
         "aborting: signal SIGXCPU sent by process [0-9]+\n"},
        {"SIGXFSZ sent by another process", [] { sent_from_outside(SIGXFSZ); },
         "aborting: signal SIGXFSZ sent by process [0-9]+\n"},
        // What the script engine's own panics end in.
        {"a breakpoint trap",
         [] {
             no_core();
             G_BREAKPOINT();
         },
         "aborting: signal SIGTRAP\n"},
        {"the main thread's stack runs out",
         [] {
             no_core();
             overflow(0);
         },
         "aborting: signal SIGSEGV at address 0x[0-9a-f]+\n"},
        {"a task's stack runs out", overflow_on_task, "aborting: signal SIGSEGV at address 0x[0-9a-f]+\n"},
        {"a pool thread's stack runs out", overflow_on_pool, "aborting: signal SIGSEGV at address 0x[0-9a-f]+\n"},
        {"a joinable task's stack runs out", overflow_on_joinable_task,
         "aborting: signal SIGSEGV at address 0x[0-9a-f]+\n"},
        {"an own thread's stack runs out", overflow_on_own_thread, "aborting: signal SIGSEGV at address 0x[0-9a-f]+\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                if (c.made_fatal) g_log_set_always_fatal(c.made_fatal);
                shell::say_why_on_abort();
                c.abort_now();
            },
            c.says);
    }
}

// The program's own abort() has said why already (or the library that called
// it has), and so has a fatal GLib message before its breakpoint trap: no
// second line.
TEST(AbortReasonDeathTest, OwnAbortAddsNoSignalLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<const char*, void (*)()> cases[] = {
        {"abort()", [] { std::abort(); }},
        {"g_error", [] { g_log("Quelt", G_LOG_LEVEL_ERROR, "the sky fell"); }},
    };
    for (const auto& [name, abort_now] : cases) {
        SCOPED_TRACE(name);
        EXPECT_DEATH(
            {
                shell::say_why_on_abort();
                no_core();
                abort_now();
            },
            ::testing::Not(::testing::HasSubstr("aborting: signal")));
    }
}

// Asked to end by a signal (a session's end reaches WebKit's helper
// processes too, and WebKit gives up with a fatal error on one it was
// starting), the program ends in order with status 0 rather than abort.
TEST(AbortReasonDeathTest, AFatalErrorAfterTheRequestToEndEndsInOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            shell::say_why_on_abort();
            shell::take_end_requests();
            ::raise(SIGTERM);
            g_log("Quelt", G_LOG_LEVEL_ERROR, "readPIDFromPeer: Unexpected short read from PID socket.");
        },
        ::testing::ExitedWithCode(0),
        "ending as asked, despite a fatal GLib error in Quelt: readPIDFromPeer: Unexpected short read");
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
