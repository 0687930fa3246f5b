// The real program ended while a shell call runs: asked to end by a signal
// it runs its exit routine, and killed outright it runs no code at all;
// either way the call's processes end too: the shell, what it started in
// its group, and what left the group by setsid, also through a double fork.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "core/json.h"
#include "support/e2e_env.h"
#include "support/fake_api.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeApi;

constexpr int kAppPort = 47810;
constexpr int kApiPort = 47811;

const char* kPage = R"(<!doctype html><html><body><script>
const Q = window.__QUELT_INTERNALS__;
function report(kind, data) { fetch('/report/' + kind, {method: 'POST', body: JSON.stringify(data)}); }
Q.listen('agent://call', function (e) {
  report('call-' + e.payload.state, e.payload);
  if (e.payload.state === 'pending') Q.invoke('agent_decide', {callId: e.payload.call_id, answer: 'allow'});
});
Q.invoke('agent_link', {token: 'page-token'}).then(function () {
  return Q.invoke('agent_set_mode', {chat: 'chat-end', mode: 'ask'}).then(function () { report('linked', {}); });
}, function (err) { report('link-failed', err); });
</script></body></html>)";

TEST(ProgramEnd, CallProcessesEndWithTheProgram) {
    auto* env = testing_support::shared_e2e_env();
    ASSERT_NE(env, nullptr);
    auto keyring = env->run({"sh", "-c", "printf test | gnome-keyring-daemon --daemonize --unlock --components=secrets"},
                            20s);
    ASSERT_EQ(keyring.status, 0) << keyring.err;

    struct Case {
        int sig;
        std::optional<int> status;  // the exit status, when the program can still choose one
    } cases[] = {{SIGTERM, 0}, {SIGKILL, -SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        testing_support::TempDir workspace;
        FakeApi app(kAppPort);
        ASSERT_EQ(app.port(), kAppPort);
        app.set_default("GET", "/", {200, kPage, "text/html"});
        app.set_default("POST", "/report/*", {204, ""});
        FakeApi api(kApiPort);
        ASSERT_EQ(api.port(), kApiPort);
        api.set_default("POST", "/bridge/devices", {201, R"({"device":{"id":"dev-1"},"secret":"dev-secret"})"});
        api.set_default("POST", "/bridge/result", {200, "{}"});
        api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});

        auto program = env->spawn({QUELT_BINARY_DIR "/quelt-agent-loopback"});
        ASSERT_TRUE(program) << program.error();
        ASSERT_TRUE(app.wait_count("POST", "/report/linked", 1, 60s)) << (*program)->stderr_text();
        ASSERT_TRUE(api.wait_count("GET", "/bridge/poll", 1, 30s));

        const std::string pids = workspace / "pids";
        const std::vector<std::string> markers = {testing_support::unique_sleep_argument(),
                                                  testing_support::unique_sleep_argument(),
                                                  testing_support::unique_sleep_argument()};
        testing_support::MarkedProcessesKiller killer(markers);
        const std::string command = "setsid sleep " + markers[0] + " & (setsid sleep " + markers[1] +
                                    " &); setsid sh -c 'sleep " + markers[2] +
                                    " & '; sleep 300 & echo $$ $! > pids.tmp && mv pids.tmp pids; wait";
        core::Json call = {{"id", "call-end"},
                           {"tool", "shell"},
                           {"args", {{"command", command}}},
                           {"chat", "chat-end"},
                           {"workspace", workspace.path()}};
        api.script("GET", "/bridge/poll", {{200, core::Json{{"call", call}}.dump()}});
        api.release_held();
        ASSERT_TRUE(testing_support::wait_for([&] { return std::filesystem::exists(pids); }, 30s))
            << (*program)->stderr_text();
        std::istringstream in(testing_support::read_file(pids));
        pid_t shell = 0, sleeper = 0;
        in >> shell >> sleeper;
        ASSERT_GT(shell, 1);
        ASSERT_GT(sleeper, 1);
        for (const auto& m : markers)
            ASSERT_TRUE(testing_support::wait_for([&] { return !testing_support::processes_with_argument(m).empty(); },
                                                  30s))
                << "sleep " << m << " did not start";

        ASSERT_EQ(::kill((*program)->pid(), c.sig), 0);
        auto status = (*program)->wait_exit(30s);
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
        api.release_held();
        (*program)->stop();
    }
}

}  // namespace
