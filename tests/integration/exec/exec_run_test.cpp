// The process runner against real processes.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/call_cgroup.h"
#include "core/clock.h"
#include "core/fd.h"
#include "core/group_guard.h"
#include "core/process.h"
#include "core/runtime.h"
#include "core/text.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tools/exec.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Background;
using testing_support::processes_with_argument;
using testing_support::TempDir;
using testing_support::wait_for;
using tools::Exec;
using tools::exec_run;
using tools::ToolOutcome;

// Collects the live chunks; thread-safe because the run's own thread calls it.
struct Chunks {
    std::mutex mutex;
    std::vector<std::string> list;
    tools::OutputSink sink() {
        return [this](std::string_view chunk) {
            std::lock_guard lock(mutex);
            list.emplace_back(chunk);
        };
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return list;
    }
    std::string joined() {
        std::string all;
        for (const auto& c : copy()) all += c;
        return all;
    }
};

// The time-out of calls that are not about it: a busy machine must not run
// into it (seconds, as a call asks for it).
constexpr uint64_t kCallLimit = std::chrono::seconds(testing_support::kWaitLimit).count();

Exec sh(const std::string& script, const std::string& cwd, uint64_t timeout = kCallLimit) {
    return Exec{"sh", {"-c", script}, cwd, timeout};
}

TEST(ExecRun, OutcomesOfNormalExits) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string script;
        ToolOutcome expected;
    };
    const Case cases[] = {
        {"one line, exit 0", "echo hello", ToolOutcome::success("hello\n")},
        {"silent, exit 0", "true", ToolOutcome::success("(no output)")},
        {"silent, exit 3", "exit 3", ToolOutcome::failure("(no output)\n[exit code 3]")},
        {"white space only", "printf ' \\n\\t'", ToolOutcome::success("(no output)")},
        {"output and exit 2", "echo oops >&2; exit 2", ToolOutcome::failure("oops\n\n[exit code 2]")},
        {"killed by a signal", "kill -9 $$", ToolOutcome::failure("(no output)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::StopSignal stop;
        Chunks chunks;
        EXPECT_EQ(exec_run(sh(c.script, dir.path()), stop, chunks.sink()), c.expected);
    }
}

TEST(ExecRun, RunsInTheWorkingFolderWithStdinFromDevNull) {
    TempDir dir;
    core::StopSignal stop;
    // `cat` ends at once on /dev/null instead of waiting for a terminal.
    auto result = exec_run(sh("pwd; cat; echo end", dir.path()), stop, {});
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.output, std::filesystem::canonical(dir.path()).string() + "\nend\n");
}

TEST(ExecRun, RunsWithTheEnvironmentOfTheMomentOfTheCall) {
    // The programs are started by the guard's helper, forked long before:
    // PATH and the rest must still be this program's as they are now.
    core::start_group_guard();
    TempDir dir;
    std::string bin = dir.mkdir("bin");
    std::string probe = dir.write("bin/quelt-probe", "#!/bin/sh\necho \"probe $QUELT_PROBE\"\n");
    std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    testing_support::ScopedEnv new_path("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
    testing_support::ScopedEnv value("QUELT_PROBE", "seen");
    core::StopSignal stop;
    EXPECT_EQ(exec_run(Exec{"quelt-probe", {}, dir.path(), kCallLimit}, stop, {}),
              ToolOutcome::success("probe seen\n"));
}

TEST(ExecRun, StartFailures) {
    TempDir dir;
    core::StopSignal stop;
    Chunks chunks;
    auto missing = exec_run(Exec{"quelt-no-such-program", {}, dir.path(), kCallLimit}, stop, chunks.sink());
    EXPECT_EQ(missing, ToolOutcome::failure("quelt-no-such-program is not installed or not on PATH."));

    // A working folder removed while the call waited for approval reads the same.
    std::string gone = dir.mkdir("gone");
    std::filesystem::remove(gone);
    EXPECT_EQ(exec_run(sh("echo hi", gone), stop, chunks.sink()),
              ToolOutcome::failure("sh is not installed or not on PATH."));
    // So does one with a NUL byte, which would otherwise name the folder
    // before it.
    EXPECT_EQ(exec_run(sh("echo hi", dir.path() + std::string("\0/gone", 6)), stop, chunks.sink()),
              ToolOutcome::failure("sh is not installed or not on PATH."));

    // Any other failure names the system's error.
    std::string not_exec = dir.write("script.sh", "echo hi\n");
    EXPECT_EQ(exec_run(Exec{not_exec, {}, dir.path(), kCallLimit}, stop, chunks.sink()),
              ToolOutcome::failure("Could not start " + not_exec + ": Permission denied (os error 13)"));
    EXPECT_TRUE(chunks.copy().empty());
}

TEST(ExecRun, LargeOutputStreamsInReadSizedChunksAndIsCapped) {
    TempDir dir;
    core::StopSignal stop;
    Chunks chunks;
    // 100,000 bytes: a recognisable head, filler, a recognisable tail.
    std::string script = "printf 'HEAD'; head -c 99992 /dev/zero | tr '\\0' x; printf 'TAIL'";
    auto result = exec_run(sh(script, dir.path()), stop, chunks.sink());
    EXPECT_TRUE(result.ok);

    size_t total = 0;
    for (const auto& chunk : chunks.copy()) {
        EXPECT_LE(chunk.size(), tools::EXEC_READ_SIZE);
        total += chunk.size();
    }
    EXPECT_EQ(total, 100000u);

    std::string expected =
        "HEAD" + std::string(14996, 'x') + "\n[... 70000 bytes cut ...]\n" + std::string(14996, 'x') + "TAIL";
    EXPECT_EQ(result.output, expected);
}

TEST(ExecRun, EveryByteReachesTheSinkAndTheCaptureInPlace) {
    // Over a megabyte of numbered lines: many reads, enough for the kept
    // tail to be moved back in its buffer several times; a byte out of place
    // shows as a wrong number.
    TempDir dir;
    core::StopSignal stop;
    Chunks chunks;
    auto result = exec_run(sh("seq 1 200000", dir.path()), stop, chunks.sink());
    ASSERT_TRUE(result.ok);
    std::string expected;
    for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(chunks.joined(), expected);
    for (const auto& chunk : chunks.copy()) EXPECT_LE(chunk.size(), tools::EXEC_READ_SIZE);
    EXPECT_EQ(result.output, tools::cap_output(expected));
    EXPECT_EQ(result.output.substr(0, 15), "1\n2\n3\n4\n5\n6\n7\n8");
    EXPECT_EQ(result.output.substr(result.output.size() - 14), "199999\n200000\n");
}

TEST(ExecRun, NonAsciiOutputIsDecodedReadByRead) {
    // 40,000 lines of "é": reads may split a character; each live chunk is
    // valid UTF-8 with a replacement character for every byte of a split
    // one, so that nothing is lost or made up.
    TempDir dir;
    core::StopSignal stop;
    Chunks chunks;
    auto result = exec_run(sh("yes \u00e9 | head -n 40000", dir.path()), stop, chunks.sink());
    ASSERT_TRUE(result.ok);
    size_t bytes = 0;
    for (const auto& chunk : chunks.copy()) {
        ASSERT_TRUE(core::is_valid_utf8(chunk));
        size_t replaced = 0, letters = 0, lines = 0;
        for (size_t at = 0; (at = chunk.find("\uFFFD", at)) != std::string::npos; at += 3) ++replaced;
        for (size_t at = 0; (at = chunk.find("\u00e9", at)) != std::string::npos; at += 2) ++letters;
        for (char c : chunk) lines += c == '\n';
        EXPECT_EQ(chunk.size(), 3 * replaced + 2 * letters + lines) << "a chunk holds something else";
        EXPECT_LE(replaced, 2u) << "only the ends of a read can split a character";
        bytes += replaced + 2 * letters + lines;
    }
    EXPECT_EQ(bytes, 120000u);
    std::string kept;
    for (int i = 0; i < 5000; ++i) kept += "\u00e9\n";
    EXPECT_EQ(result.output, kept + "\n[... 90000 bytes cut ...]\n" + kept);
}

// The runs below use a manual clock: no time passes unless the test moves
// it, and whatever a run still waits for when the test ends is let go.
TEST(ExecRun, TimeOutKillsTheWholeGroup) {
    TempDir dir;
    core::ManualClock clock;
    core::StopSignal stop;
    const auto start = clock.now();
    // The background sleep shares the group; the kill must reach it too,
    // otherwise it holds the pipes and the readers wait out a grace that
    // fake time never ends.
    Background<ToolOutcome> run([&] { return exec_run(sh("sleep 300 & sleep 300", dir.path(), 1), stop, {}, clock); },
                                [&] { clock.advance(1h); });
    ASSERT_TRUE(clock.await_deadline(start + 1s));
    clock.advance(1s);
    EXPECT_EQ(run.get(), ToolOutcome::failure("(no output)\n[timed out after 1 seconds and was stopped]"));
}

TEST(ExecRun, StopStoredBeforeTheRunKillsAtOnce) {
    TempDir dir;
    core::ManualClock clock;
    core::StopSignal stop;
    stop.notify();  // agent_stop between the "running" event and the start
    // At once: without any fake time passing.
    Background<ToolOutcome> run([&] { return exec_run(sh("sleep 300", dir.path()), stop, {}, clock); },
                                [&] { clock.advance(1h); });
    EXPECT_EQ(run.get(), ToolOutcome::failure("(no output)\n[stopped by the user]"));
}

TEST(ExecRun, StopWhileRunningKeepsWhatWasWritten) {
    TempDir dir;
    core::ManualClock clock;
    core::StopSignal stop;
    Chunks chunks;
    Background<ToolOutcome> run(
        [&] { return exec_run(sh("echo started; sleep 300", dir.path()), stop, chunks.sink(), clock); },
        [&] { clock.advance(1h); });
    ASSERT_TRUE(wait_for([&] { return !chunks.copy().empty(); }));
    stop.notify();
    EXPECT_EQ(run.get(), ToolOutcome::failure("started\n\n[stopped by the user]"));
}

TEST(ExecRun, BackgroundChildHoldingThePipesIsLeftAfterTheGrace) {
    TempDir dir;
    core::ManualClock clock;
    core::StopSignal stop;
    Chunks chunks;
    const std::string go = dir.path() + "/go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    // The shell prints its pid (= the group id) and exits; its background
    // child keeps both pipes open, and writes once the test lets it.
    const auto start = clock.now();
    Background<ToolOutcome> run(
        [&] {
            return exec_run(sh("echo $$; (read x < go; echo later) &", dir.path(), 600), stop, chunks.sink(), clock);
        },
        [&] { clock.advance(1h); });
    // What the shell wrote has been read (the graces below pass in no real
    // time); then each pipe is given its 2 seconds, one after the other.
    ASSERT_TRUE(wait_for([&] { return chunks.joined().find('\n') != std::string::npos; }));
    ASSERT_TRUE(clock.await_deadline(start + 2s));
    clock.advance(2s);
    ASSERT_TRUE(clock.await_deadline(start + 4s));
    clock.advance(2s);
    auto result = run.get();
    EXPECT_TRUE(result.ok);
    pid_t group = std::stoi(result.output);
    testing_support::ScopeExit end_group([&] { ::killpg(group, SIGKILL); });
    EXPECT_EQ(result.output, std::to_string(group) + "\n");
    // What it writes after the call still streams to the page.
    core::UniqueFd writer;
    ASSERT_TRUE(wait_for([&] {
        writer.reset(::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return static_cast<bool>(writer);
    }));
    ASSERT_EQ(::write(writer.get(), "\n", 1), 1);
    ASSERT_TRUE(wait_for([&] { return chunks.joined() == std::to_string(group) + "\nlater\n"; })) << chunks.joined();
}

TEST(ExecRun, OutputsClosedBeforeTheEndStillWaitForTheExitCode) {
    TempDir dir;
    core::StopSignal stop;
    Chunks chunks;
    const std::string go = dir.path() + "/go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    // Both pipes reach their ends while the program still runs; it ends once
    // the test writes to the fifo it reads.
    Background<ToolOutcome> run(
        [&] { return exec_run(sh("echo hi; exec >&- 2>&-; read x < go; exit 3", dir.path()), stop, chunks.sink()); },
        [&] { stop.notify(); });
    ASSERT_TRUE(wait_for([&] { return !chunks.copy().empty(); }));
    core::UniqueFd writer;
    ASSERT_TRUE(wait_for([&] {
        writer.reset(::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return static_cast<bool>(writer);
    }));
    ASSERT_EQ(::write(writer.get(), "\n", 1), 1);
    writer.reset();
    EXPECT_EQ(run.get(), ToolOutcome::failure("hi\n\n[exit code 3]"));
}

TEST(ExecRun, AGuardEndedBySigtermTakesEverythingAlongAndIsReplaced) {
    // A session that ends sends SIGTERM to every process, the guard's helper
    // among them, maybe before this program.
    TempDir dir;
    core::StopSignal stop;
    const std::string marker = testing_support::unique_sleep_argument();
    testing_support::MarkedProcessesKiller killer({marker});
    // The call ends at once, leaving a process of a session of its own; its
    // shell's parent is the helper.
    auto result = exec_run(sh("(setsid sleep " + marker + " >/dev/null 2>&1 &); echo $PPID", dir.path()), stop, {});
    ASSERT_TRUE(result.ok) << result.output;
    pid_t helper = std::stoi(result.output);
    ASSERT_NE(helper, ::getpid());
    ASSERT_TRUE(wait_for([&] { return !processes_with_argument(marker).empty(); }));

    ASSERT_EQ(::kill(helper, SIGTERM), 0);
    EXPECT_TRUE(wait_for([&] { return processes_with_argument(marker).empty(); }));
    ASSERT_TRUE(wait_for([&] { return testing_support::process_dead(helper); }));
    EXPECT_EQ(exec_run(sh("echo again", dir.path()), stop, {}), ToolOutcome::success("again\n"));
}

// What a capture of `limit` must render for `text`, however it was fed.
std::string rendered(std::string_view text, size_t limit) {
    std::string_view head = text.substr(0, limit);
    std::string_view rest = text.substr(head.size());
    std::string_view tail = rest.substr(rest.size() - std::min(rest.size(), limit));
    std::string cut = tail.size() < rest.size()
                          ? "\n[... " + std::to_string(rest.size() - tail.size()) + " bytes cut ...]\n"
                          : std::string();
    return core::lossy_utf8(head) + cut + core::lossy_utf8(tail);
}

// Bytes that tell their place: a byte moved shows.
std::string numbered(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 0x9E3779B97F4A7C15ull >> 58) % 26);
    return s;
}

TEST(OutputCapture, HeadAndTail) {
    EXPECT_EQ(tools::cap_output(""), "");
    EXPECT_EQ(tools::cap_output(numbered(15000)), numbered(15000));
    EXPECT_EQ(tools::cap_output(numbered(20000)), numbered(20000));
    EXPECT_EQ(tools::cap_output(numbered(30000)), numbered(30000));
    std::string big = numbered(40000);
    EXPECT_EQ(tools::cap_output(big), big.substr(0, 15000) + "\n[... 10000 bytes cut ...]\n" + big.substr(25000));
}

TEST(OutputCapture, SameResultHoweverFed) {
    // Pieces as pipe reads come: all at once, uneven, and read in place
    // (space and commit) in full or short reads, with sizes around the
    // limit and far beyond it (the kept tail moves within its buffer).
    enum class Way { Whole, Uneven, InPlace, InPlaceShort, Mixed };
    struct Case {
        size_t limit;
        size_t size;
    };
    const Case cases[] = {{0, 0},     {0, 10},      {1, 1},         {1, 2},         {1, 3},         {3, 5},
                          {3, 7},     {100, 150},   {100, 199},     {100, 200},     {100, 201},     {100, 5000},
                          {15000, 0}, {15000, 100}, {15000, 30000}, {15000, 30001}, {15000, 40000}, {15000, 2000000}};
    for (const auto& c : cases)
        for (Way way : {Way::Whole, Way::Uneven, Way::InPlace, Way::InPlaceShort, Way::Mixed}) {
            SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.size) + " bytes, way " +
                         std::to_string(static_cast<int>(way)));
            const std::string text = numbered(c.size);
            tools::OutputCapture capture(c.limit);
            size_t at = 0, step = 1, turn = 0;
            while (at < text.size()) {
                ++turn;
                size_t left = text.size() - at;
                size_t n = way == Way::Whole ? left : std::min(left, step);
                step = step * 3 % 17000 + 1;
                bool in_place = way == Way::InPlace || way == Way::InPlaceShort || (way == Way::Mixed && turn % 2);
                if (!in_place) {
                    capture.feed(std::string_view(text).substr(at, n));
                } else {
                    // A read asks for more than it may get.
                    size_t asked = way == Way::InPlaceShort ? tools::EXEC_READ_SIZE : std::max<size_t>(n, 1);
                    n = std::min(n, asked);
                    auto room = capture.space(asked);
                    ASSERT_EQ(room.size(), asked);
                    std::memcpy(room.data(), text.data() + at, n);
                    ASSERT_EQ(capture.commit(n), std::string_view(text).substr(at, n));
                }
                at += n;
                // Also between feeds: the kept tail must be whole right
                // after it was moved, not only once later reads replaced it.
                if (capture.render() != rendered(std::string_view(text).substr(0, at), c.limit)) {
                    ADD_FAILURE() << "wrong after " << at << " bytes";
                    break;
                }
            }
            EXPECT_EQ(capture.render(), rendered(text, c.limit));
            EXPECT_EQ(capture.total(), c.size);
        }
}

TEST(OutputCapture, HalvesAreDecodedApart) {
    // "é" split across head and tail turns into two replacement characters.
    tools::OutputCapture capture(3);
    capture.feed("ab\xC3\xA9"
                 "cd");
    EXPECT_EQ(capture.render(), "ab\xEF\xBF\xBD\xEF\xBF\xBD"
                                "cd");
}

TEST(LiveChunk, ValidTextPassesUncopiedAndAReadIsDecodedOnItsOwn) {
    struct Case {
        const char* name;
        std::string read;
        std::string expected;
        bool as_is;
    };
    const std::string ascii = numbered(10000);
    const Case cases[] = {
        {"empty", "", "", true},
        {"ASCII", ascii, ascii, true},
        {"whole characters", "caf\u00e9 \u0645\u06cc\u200c\u0634\u0648\u062f \U0001F600", "", true},
        {"a character cut at the end", ascii + "\xC3", ascii + "\uFFFD", false},
        {"a character cut at the start", "\xA9" + ascii, "\uFFFD" + ascii, false},
        {"a three-byte character cut after two", "ab\xE2\x82", "ab\uFFFD", false},
        {"a stray byte inside",
         "ab\xFF\xFE"
         "cd",
         "ab\uFFFD\uFFFD"
         "cd",
         false},
    };
    std::string scratch = "left over";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string_view out = tools::live_chunk(c.read, scratch);
        EXPECT_EQ(out, c.as_is ? c.read : c.expected);
        EXPECT_EQ(out.data() == c.read.data(), c.as_is) << "valid text is handed on as it is";
    }
    // The ASCII check takes blocks of 32 bytes, then single bytes: a stray
    // byte is caught wherever in a read it falls.
    const std::string plain(203, 'a');
    for (size_t at = 0; at < plain.size(); ++at) {
        SCOPED_TRACE(at);
        std::string read = plain;
        read[at] = '\xFF';
        std::string expected = plain;
        expected.replace(at, 1, "\uFFFD");
        EXPECT_EQ(tools::live_chunk(read, scratch), expected);
    }
}

}  // namespace

namespace {

// A machine out of threads: a call still runs, on its caller's thread
// alone. A clock other than the real one needs a thread to wait on it; with
// none the call fails with the reason, and the program it started is not
// left running. In a process of its own, since the refusal holds for the
// whole process.
TEST(ExecRunDeathTest, ACallNeedsNoThreadOfItsOwn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string marker = testing_support::unique_sleep_argument();
    testing_support::MarkedProcessesKiller killer({marker});
    EXPECT_EXIT(
        {
            TempDir dir;
            core::StopSignal stop;
            core::ManualClock clock;
            core::refuse_new_threads_for_tests(true);
            auto ran = exec_run(sh("echo hi; echo there >&2; exit 4", dir.path()), stop, {});
            auto refused = exec_run(Exec{"sleep", {marker}, dir.path(), 600}, stop, {}, clock);
            core::refuse_new_threads_for_tests(false);
            if (ran != ToolOutcome::failure("hi\nthere\n\n[exit code 4]")) std::_Exit(1);
            if (refused != ToolOutcome::failure("Could not start sleep: no thread could be started for it "
                                                "(Resource temporarily unavailable (os error 11))"))
                std::_Exit(2);
            std::_Exit(processes_with_argument(marker).empty() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ExecRunDeathTest, EverythingCallsStartedDiesWithTheProgram) {
    // "fast": the forked child must share this TempDir's path.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The program (a forked copy of this test) ends while a call runs, after
    // an earlier call left a process behind: it exits, it is asked to end
    // by a signal it does not handle, or it is killed outright and runs no
    // code of its own at all. The call's shell started a child in its group
    // and processes that left it: one by setsid, one by setsid in a
    // subshell that ended at once (a double fork), and one started by a
    // setsid shell that ended at once. Survivors of the group would also
    // hold the death test's pipe until the group's sleep ends, which is
    // longer than the slowest machine takes for all of it.
    struct Case {
        const char* name;
        void (*end)();
        int signal;  // killed by it; 0: exited with 0
    } cases[] = {
        {"exits", [] { std::exit(0); }, 0},
        {"SIGTERM", [] { ::raise(SIGTERM); }, SIGTERM},
        {"killed outright", [] { ::raise(SIGKILL); }, SIGKILL},
    };
    const std::chrono::seconds group_sleep = 2 * testing_support::kWaitLimit;
    for (size_t run = 0; run < 2 * std::size(cases); ++run) {
        const auto& c = cases[run % std::size(cases)];
        const bool cgroup = run < std::size(cases);
        SCOPED_TRACE(cgroup ? "in a control group" : "marked");
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string pid_file = dir / "pid";
        const std::string setsid_child = testing_support::unique_sleep_argument();
        const std::string double_fork = testing_support::unique_sleep_argument();
        const std::string setsid_shell_child = testing_support::unique_sleep_argument();
        const std::string left_by_ended_call = testing_support::unique_sleep_argument();
        const std::vector<std::string> markers = {setsid_child, double_fork, setsid_shell_child, left_by_ended_call};
        testing_support::MarkedProcessesKiller killer(markers);
        auto started = std::chrono::steady_clock::now();
        auto body = [&] {
            core::set_call_cgroups_enabled(cgroup);
            core::StopSignal stop;
            // Its output goes elsewhere, so the call ends at once.
            auto ended =
                exec_run(sh("(setsid sleep " + left_by_ended_call + " >/dev/null 2>&1 &)", dir.path()), stop, {});
            if (!ended.ok) std::exit(3);
            std::thread([&] {
                core::StopSignal stop;
                (void)exec_run(sh("setsid sleep " + setsid_child + " & (setsid sleep " + double_fork +
                                      " &); setsid sh -c 'sleep " + setsid_shell_child + " & '; sleep " +
                                      std::to_string(group_sleep.count()) + " & echo $$ $! > " + pid_file +
                                      ".tmp && mv " + pid_file + ".tmp " + pid_file + " && wait",
                                  dir.path()),
                               stop, {});
            }).detach();
            bool ready = wait_for([&] {
                if (!std::filesystem::exists(pid_file)) return false;
                for (const auto& m : markers)
                    if (processes_with_argument(m).empty()) return false;
                return true;
            });
            if (!ready) std::exit(4);
            c.end();
        };
        if (c.signal)
            EXPECT_EXIT(body(), ::testing::KilledBySignal(c.signal), "");
        else
            EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
        // Ended with the program, not when the group's sleep ran out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, group_sleep);
        std::istringstream pids(testing_support::read_file(pid_file));
        pid_t shell = 0, sleeper = 0;
        pids >> shell >> sleeper;
        ASSERT_GT(shell, 1);
        ASSERT_GT(sleeper, 1);
        for (pid_t pid : {shell, sleeper}) {
            EXPECT_TRUE(wait_for([pid] { return testing_support::process_dead(pid); }))
                << pid << " outlived the program";
            ::kill(pid, SIGKILL);
        }
        for (const auto& m : markers)
            EXPECT_TRUE(wait_for([&] { return processes_with_argument(m).empty(); }))
                << "sleep " << m << " outlived the program";
    }
}

TEST(ExecRunDeathTest, WhatACallThatKilledItsGuardLeftEndsWithTheProgram) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // A call kills its guard's helper: what it left running keeps running
    // while the program lives, the call itself can still be stopped, the
    // next call gets a new helper, a left process that ends is reaped, and
    // at the end all of it goes, what the program started otherwise (a
    // program of its own, one a launcher left to it) staying.
    for (bool cgroup : {true, false}) {
        SCOPED_TRACE(cgroup ? "in a control group" : "marked");
        TempDir dir;
        const std::string escaped = testing_support::unique_sleep_argument();
        const std::string running_call = testing_support::unique_sleep_argument();
        const std::string ending = testing_support::unique_sleep_argument();
        const std::string own = testing_support::unique_sleep_argument();
        const std::string launched = testing_support::unique_sleep_argument();
        const std::string orphan = testing_support::unique_sleep_argument();
        testing_support::MarkedProcessesKiller killer({escaped, running_call, ending, own, launched, orphan});
        auto body = [&] {
            core::set_call_cgroups_enabled(cgroup);
            // Those two would hold the death test's pipe.
            auto end = [&](int code) {
                for (const auto& m : {own, launched, orphan})
                    for (pid_t pid : processes_with_argument(m)) ::kill(pid, SIGKILL);
                std::exit(code);
            };
            core::StopSignal stop;
            // Not under the guard: the program's own, and one a launcher left.
            auto own_child = [&] { return core::spawn_process("sleep", {own}); };
            if (own_child().error || core::spawn_process("sh", {"-c", "(sleep " + launched + " &)"}).error) end(3);
            Background<ToolOutcome> call([&] {
                return exec_run(sh("setsid sleep " + escaped + " >/dev/null 2>&1 & setsid sleep " + ending +
                                       " >/dev/null 2>&1 & kill -9 $PPID; sleep " + running_call,
                                   dir.path()),
                                stop, {});
            });
            // Each one a sleep by now: the two setsid ones have left the group.
            if (!wait_for([&] {
                    for (const auto& m : {escaped, ending, running_call}) {
                        auto pids = processes_with_argument(m);
                        if (pids.size() != 1 ||
                            testing_support::read_file("/proc/" + std::to_string(pids[0]) + "/comm") != "sleep\n")
                            return false;
                    }
                    return true;
                }))
                end(4);
            stop.notify();
            auto stopped = call.get();
            if (stopped.output != "(no output)\n[stopped by the user]" ||
                !processes_with_argument(running_call).empty()) {
                std::fprintf(stderr, "%s\n", stopped.output.c_str());
                end(5);
            }
            core::StopSignal again;
            if (exec_run(sh("echo again", dir.path()), again, {}) != ToolOutcome::success("again\n")) end(6);

            auto ending_pids = processes_with_argument(ending);
            if (ending_pids.size() != 1 || processes_with_argument(escaped).size() != 1) end(7);  // kept running
            ::kill(ending_pids[0], SIGKILL);
            if (!wait_for([&] { return testing_support::process_dead(ending_pids[0]); })) end(8);
            if (!exec_run(sh("true", dir.path()), again, {}).ok) end(9);
            if (std::filesystem::exists("/proc/" + std::to_string(ending_pids[0]))) end(10);  // a zombie

            // A group this program started loses its leader: what it left is
            // reaped once it ends, and a child of this program's own is not.
            // setsid execs in place: the pid leads the new group.
            auto leader = core::spawn_process("setsid", {"sh", "-c", "sleep " + orphan + " & wait"});
            if (leader.error || !wait_for([&] { return processes_with_argument(orphan).size() == 1; })) end(13);
            const pid_t orphan_pid = processes_with_argument(orphan)[0];
            const pid_t own_pid = processes_with_argument(own)[0];
            ::kill(leader.pid, SIGKILL);
            if (core::wait_process(leader.pid) == -1) end(14);
            ::kill(orphan_pid, SIGKILL);
            ::kill(own_pid, SIGKILL);
            using testing_support::process_dead;
            if (!wait_for([&] { return process_dead(orphan_pid) && process_dead(own_pid); })) end(15);
            core::reap_orphans();
            if (std::filesystem::exists("/proc/" + std::to_string(orphan_pid))) end(16);
            if (core::wait_process(own_pid) == -1) end(17);  // still there for its owner
            if (own_child().error) end(18);

            core::end_group_guard();
            if (!processes_with_argument(escaped).empty()) end(11);
            if (processes_with_argument(own).size() != 1 || processes_with_argument(launched).size() != 1) end(12);
            end(0);
        };
        EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
        EXPECT_TRUE(processes_with_argument(escaped).empty());
    }
}

// The folder where the calls' control groups of this process would be made,
// or nothing when this machine offers none.
std::optional<std::filesystem::path> cgroups_offered() {
    auto group = core::make_call_cgroup("quelt-probe-" + std::to_string(::getpid()));
    if (!group) return std::nullopt;
    core::remove_cgroup(*group);
    return std::filesystem::path(group->path).parent_path();
}

// A guard's helper of this process other than `old` (live), or 0.
pid_t helper_other_than(pid_t old) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = testing_support::read_file("/proc/" + name + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(quelt-guard)") == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        const pid_t pid = std::stoi(name);
        if (parent == ::getpid() && state != 'Z' && pid != old) return pid;
    }
    return 0;
}

TEST(ExecRunDeathTest, WhatACallLeftEndsWithTheProgramAfterItKilledTheGuardOrLoweredTheMark) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // A call ended and left a process of a session of its own. Afterwards
    // its guard's helper is killed, with or without a call following, and
    // before that the call may have lowered this program's own real-time
    // limit by one, the mark's step. The program then ends in order, or is
    // killed outright once the helper was replaced. Killed outright, only
    // a control group can take such a process along: its parent chain
    // runs through this program alone.
    struct Case {
        const char* name;
        bool cgroup;
        bool lower_mark;
        bool later_call;
        bool killed_outright;
    } cases[] = {
        {"group, guard killed, exits", true, false, false, false},
        {"group, guard killed, killed outright", true, false, false, true},
        {"group, mark lowered, guard killed, killed outright", true, true, false, true},
        {"marked, guard killed, exits", false, false, false, false},
        {"marked, mark lowered, guard killed, a call, exits", false, true, true, false},
    };
    const auto offered = cgroups_offered();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cgroup && !offered) {
            std::printf("no control group offered here: \"%s\" not run\n", c.name);
            continue;
        }
        TempDir dir;
        const std::string left = testing_support::unique_sleep_argument();
        testing_support::MarkedProcessesKiller killer({left});
        const std::string pid_file = dir / "pid";
        auto body = [&] {
            core::set_call_cgroups_enabled(c.cgroup);
            dir.write("pid", std::to_string(::getpid()));
            core::StopSignal stop;
            std::string lower;
            if (c.lower_mark) {
                rlimit own{};
                if (::getrlimit(RLIMIT_RTTIME, &own) != 0 || own.rlim_max == 0) std::exit(3);
                const auto hard = std::to_string(own.rlim_max - 1);
                lower = "prlimit --pid " + std::to_string(::getpid()) + " --rttime=" + hard + ":" + hard + " && ";
            }
            auto ended =
                exec_run(sh(lower + "(setsid sleep " + left + " >/dev/null 2>&1 &); echo $PPID", dir.path()), stop, {});
            if (!ended.ok) {
                std::fprintf(stderr, "%s\n", ended.output.c_str());
                std::exit(4);
            }
            const pid_t helper = std::stoi(ended.output);
            if (!wait_for([&] { return processes_with_argument(left).size() == 1; })) std::exit(5);
            if (::kill(helper, SIGKILL) != 0) std::exit(6);
            if (!wait_for([&] { return testing_support::process_dead(helper); })) std::exit(7);
            if (c.later_call && !exec_run(sh("true", dir.path()), stop, {}).ok) std::exit(10);
            if (c.killed_outright) {
                if (!wait_for([&] { return helper_other_than(helper) != 0; })) std::exit(9);
                ::raise(SIGKILL);
            }
            core::end_group_guard();
            // Exits with 0 only with the process gone, which the parent
            // checks again.
            std::exit(processes_with_argument(left).empty() ? 0 : 8);
        };
        if (c.killed_outright)
            EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGKILL), "");
        else
            EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
        EXPECT_TRUE(wait_for([&] { return processes_with_argument(left).empty(); }))
            << "sleep " << left << " outlived the program";
        if (c.cgroup) {
            const auto group = *offered / ("quelt-guard-" + testing_support::read_file(pid_file));
            EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(group); })) << group << " was left";
        }
    }
}

TEST(ExecRunDeathTest, TheCallsGroupGoesWhicheverOfProgramAndHelperEndsLast) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // A session's end sends SIGTERM to the program and its guard's helper
    // alike, in no set order. The helper is stopped where the case needs it
    // to act only once the program is gone.
    struct Case {
        const char* name;
        bool helper_first;  // the helper has ended before the program's end
        bool orderly;       // the program's end runs end_group_guard
    } cases[] = {
        {"the program ends in order, then the helper", false, true},
        {"the helper ends, then the program in order", true, true},
        {"the program just exits, then the helper", false, false},
    };
    const auto offered = cgroups_offered();
    if (!offered) GTEST_SKIP() << "no control group offered here";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string helper_file = dir / "helper";
        auto body = [&] {
            core::set_call_cgroups_enabled(true);
            dir.write("pid", std::to_string(::getpid()));
            core::StopSignal stop;
            auto ended = exec_run(sh("echo $PPID", dir.path()), stop, {});
            if (!ended.ok) std::exit(3);
            const pid_t helper = std::stoi(ended.output);
            if (helper <= 1 || helper == ::getpid()) std::exit(4);
            if (c.helper_first) {
                if (::kill(helper, SIGTERM) != 0) std::exit(5);
                if (!wait_for([&] { return testing_support::process_dead(helper); })) std::exit(6);
            } else {
                // Told to end now, it ends once this program is gone and
                // the test lets it go on.
                dir.write("helper", std::to_string(helper));
                if (::kill(helper, SIGSTOP) != 0 || ::kill(helper, SIGTERM) != 0) std::exit(7);
            }
            if (c.orderly) core::end_group_guard();
            std::exit(0);
        };
        EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
        if (std::filesystem::exists(helper_file)) {
            const pid_t helper = std::stoi(testing_support::read_file(helper_file));
            ASSERT_GT(helper, 1);
            ASSERT_EQ(::kill(helper, SIGCONT), 0);
            EXPECT_TRUE(wait_for([&] { return testing_support::process_dead(helper); }));
        }
        // Gone by now, not later: a program of this kind starting meanwhile
        // removes what a program that is gone left, in its start-up sweep.
        const auto group = *offered / ("quelt-guard-" + testing_support::read_file(dir / "pid"));
        EXPECT_FALSE(std::filesystem::exists(group)) << group << " was left";
    }
}

// Where the calls have a control group, what they start carries no mark:
// its limits are the program's own.
TEST(ExecRun, ACallsProgramsHaveTheProgramsOwnLimits) {
    if (!cgroups_offered()) GTEST_SKIP() << "no control group offered here: the mark stays";
    auto limit_line = [](const std::string& limits) {
        size_t at = limits.find("Max realtime timeout");
        return at == std::string::npos ? std::string() : limits.substr(at, limits.find('\n', at) - at + 1);
    };
    const std::string own = limit_line(testing_support::read_file("/proc/self/limits"));
    ASSERT_FALSE(own.empty());
    TempDir dir;
    core::StopSignal stop;
    auto result = exec_run(sh("cat /proc/self/limits", dir.path()), stop, {});
    ASSERT_TRUE(result.ok) << result.output;
    EXPECT_EQ(limit_line(result.output), own);
}

}  // namespace
