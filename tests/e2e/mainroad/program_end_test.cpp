// The real program ended while a shell call runs: asked to end by a signal
// it runs its exit routine, and killed outright it runs no code at all;
// either way the call's processes end too: the shell, what it started in
// its group, and what left the group by setsid, also through a double fork.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "support/loopback_program.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// What the program asked and told the service, a line each, for a failure.
std::string heard(testing_support::LoopbackProgram& loopback) {
    std::string out;
    for (const auto& r : loopback.api.requests()) out += r.method + " " + r.target + " " + r.body.substr(0, 300) + "\n";
    return out;
}

TEST(ProgramEnd, CallProcessesEndWithTheProgram) {
    struct Case {
        int sig;
        std::optional<int> status;  // the exit status, when the program can still choose one
    } cases[] = {{SIGTERM, 0}, {SIGKILL, -SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        testing_support::TempDir workspace;
        testing_support::LoopbackProgram loopback(testing_support::linking_page("page-token"));
        ASSERT_TRUE(loopback.start_linked());
        auto& program = loopback.program();

        const std::string pids = workspace / "pids";
        const std::vector<std::string> markers = {testing_support::unique_sleep_argument(),
                                                  testing_support::unique_sleep_argument(),
                                                  testing_support::unique_sleep_argument()};
        testing_support::MarkedProcessesKiller killer(markers);
        const std::string command = "setsid sleep " + markers[0] + " & (setsid sleep " + markers[1] +
                                    " &); setsid sh -c 'sleep " + markers[2] +
                                    " & '; sleep 1800 & echo $$ $! > pids.tmp && mv pids.tmp pids; wait";
        // The call's own limit, at its most, never ends it before the program does.
        loopback.hand_out("call-end", "shell", {{"command", command}, {"timeout", 1800}}, workspace.path());
        ASSERT_TRUE(testing_support::wait_for([&] { return std::filesystem::exists(pids); }))
            << program.stderr_text() << "\nthe service heard:\n"
            << heard(loopback);
        std::istringstream in(testing_support::read_file(pids));
        pid_t shell = 0, sleeper = 0;
        in >> shell >> sleeper;
        ASSERT_GT(shell, 1);
        ASSERT_GT(sleeper, 1);
        for (const auto& m : markers)
            ASSERT_TRUE(testing_support::wait_for([&] { return !testing_support::processes_with_argument(m).empty(); }))
                << "sleep " << m << " did not start";

        ASSERT_EQ(::kill(program.pid(), c.sig), 0);
        auto status = program.wait_exit(testing_support::kWaitLimit);
        ASSERT_TRUE(status) << "the program did not end";
        EXPECT_EQ(status, c.status);
        for (pid_t pid : {shell, sleeper}) {
            EXPECT_TRUE(testing_support::wait_for([pid] { return testing_support::process_dead(pid); }))
                << pid << " outlived the program";
            ::kill(pid, SIGKILL);
        }
        for (const auto& m : markers)
            EXPECT_TRUE(testing_support::wait_for([&] { return testing_support::processes_with_argument(m).empty(); }))
                << "sleep " << m << " outlived the program";
    }
}

}  // namespace
