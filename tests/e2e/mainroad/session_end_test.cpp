// A desktop session that ends sends SIGTERM to every process it holds: the
// real program, its guard's helper and WebKit's helper processes at once.
// Whenever that comes, from the login-shell probe of start-up on, the
// program ends in order, with status 0 and its saves done. And a crash
// signal sent from outside says why.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "mention/registry.h"
#include "support/loopback_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::kWaitLimit;

// Opens the workspace's mention index and stores notification preferences,
// then reports "ready".
std::string saving_page(const std::string& root) {
    return R"(<!doctype html><html><body><script>
const Q = window.__QUELT_INTERNALS__;
function report(kind, data) { fetch('/report/' + kind, {method: 'POST', body: JSON.stringify(data)}); }
Q.invoke('ws_index_open', {root: )" +
           core::Json(root).dump() + R"(}).then(function () {
  return Q.invoke('agent_set_notify_prefs', {prefs: {sound: false, lang: 'en'}});
}).then(function (prefs) { report('ready', prefs); }, function (err) { report('failed', err); });
</script></body></html>)";
}

// A login shell that tells when the probe of start-up runs it (the file
// `mark` appears), then does what /bin/sh does.
std::string marking_shell(const testing_support::TempDir& dir, const std::string& mark) {
    const std::string path = dir.write("marking-shell", "#!/bin/sh\n: > '" + mark + "'\nexec /bin/sh \"$@\"\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

enum class Moment { LoginShellProbe, WindowShown, AppPageAsked, PageReady };

const char* moment_name(Moment m) {
    switch (m) {
        case Moment::LoginShellProbe: return "while the login shell is probed";
        case Moment::WindowShown: return "once the window shows";
        case Moment::AppPageAsked: return "once the app page is asked for";
        case Moment::PageReady: return "once the page opened its index and stored its preferences";
    }
    return "";
}

TEST(SessionEnd, TheWholeGroupTerminatedAtAnyMomentEndsInOrder) {
    testing_support::E2eEnv* env = testing_support::shared_e2e_env();
    ASSERT_NE(env, nullptr);
    testing_support::TempDir workspace, scratch;
    workspace.write("src/main.c", "int main(void) { return 0; }\n");
    workspace.write("README.md", "hello\n");
    const std::string root = fs::canonical(workspace.path()).string();
    const std::string mark = scratch / "probed";

    const auto environment = env->environment();
    const std::string shell_before = environment.count("SHELL") ? environment.at("SHELL") : "/bin/sh";
    env->set_env("SHELL", marking_shell(scratch, mark));
    struct RestoreShell {
        testing_support::E2eEnv* env;
        std::string shell;
        ~RestoreShell() { env->set_env("SHELL", shell); }
    } restore{env, shell_before};

    const std::string data = env->home() + "/.local/share/ir.dorvenika.agent";
    const std::string index = mention::mention_index_path(data, root);
    const std::string prefs = env->home() + "/.config/ir.dorvenika.agent/notifications.json";

    testing_support::LoopbackProgram loopback(saving_page(root));
    constexpr int ROUNDS = 3;
    for (Moment moment : {Moment::LoginShellProbe, Moment::WindowShown, Moment::AppPageAsked, Moment::PageReady}) {
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(moment_name(moment)) + ", round " + std::to_string(round + 1));
            fs::remove(mark);
            fs::remove(index);
            fs::remove(prefs);
            loopback.app.forget_requests();
            ASSERT_TRUE(loopback.start());
            auto& program = loopback.program();
            switch (moment) {
                case Moment::LoginShellProbe:
                    ASSERT_TRUE(testing_support::wait_for([&] { return fs::exists(mark); })) << program.stderr_text();
                    break;
                case Moment::WindowShown:
                    ASSERT_FALSE(env->find_windows({"--onlyvisible", "--pid", std::to_string(program.pid())}).empty())
                        << program.stderr_text();
                    break;
                case Moment::AppPageAsked:
                    ASSERT_TRUE(loopback.app.wait_count("GET", "/", 1, kWaitLimit)) << program.stderr_text();
                    break;
                case Moment::PageReady:
                    ASSERT_TRUE(loopback.app.wait_count("POST", "/report/ready", 1, kWaitLimit))
                        << program.stderr_text();
                    break;
            }
            // As a session's end does: the program, its guard's helper and
            // WebKit's helper processes, all at once.
            ASSERT_EQ(::kill(-program.pid(), SIGTERM), 0);
            auto status = program.wait_exit(kWaitLimit);
            ASSERT_TRUE(status) << "the program did not end";
            EXPECT_EQ(*status, 0) << program.stderr_text();
            EXPECT_EQ(program.stderr_text().find("aborting:"), std::string::npos) << program.stderr_text();
            if (moment == Moment::PageReady) {
                // The index changed less than its save delay ago: only the
                // exit saved it.
                EXPECT_GT(fs::exists(index) ? fs::file_size(index) : 0, 0u) << index;
                auto stored = core::Json::parse(testing_support::read_file(prefs), nullptr, false);
                ASSERT_TRUE(stored.is_object()) << testing_support::read_file(prefs);
                EXPECT_EQ(stored.value("sound", true), false);
                EXPECT_EQ(stored.value("lang", ""), "en");
            }
        }
    }
}

// `kill -TRAP` from outside ends the program as the signal does, after one
// line that says so.
TEST(SessionEnd, ATrapSentFromOutsideSaysWhy) {
    testing_support::LoopbackProgram loopback(saving_page("/nowhere"));
    ASSERT_TRUE(loopback.start());
    auto& program = loopback.program();
    ASSERT_TRUE(loopback.app.wait_count("GET", "/", 1, kWaitLimit)) << program.stderr_text();
    // No core file of it in the test's folder.
    const rlimit none{0, 0};
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_CORE, &none, nullptr), 0);
    ASSERT_EQ(::kill(program.pid(), SIGTRAP), 0);
    auto status = program.wait_exit(kWaitLimit);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(*status, -SIGTRAP);
    EXPECT_NE(program.stderr_text().find("aborting: signal SIGTRAP sent by process " + std::to_string(::getpid())),
              std::string::npos)
        << program.stderr_text();
}

}  // namespace
