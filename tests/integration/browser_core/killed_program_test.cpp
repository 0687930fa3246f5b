// A program killed outright takes its browser with it, and the next start
// removes the profile folder it left.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

#include "browser/launch.h"
#include "browser/processes.h"
#include "support/profile_processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"
#include "support/wait.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Run by the test below as a program of its own: starts a browser, says
// where its profile is, and waits to be killed.
TEST(KilledProgram, Helper) {
    const char* out = std::getenv("QUELT_TEST_HELPER_OUT");
    if (!out) GTEST_SKIP() << "only run as the helper of TakesItsBrowserAlong";
    testing_support::ScopedTestBrowser wrapper;
    auto launched = browser::browser_launch(std::make_shared<browser::BrowserProcesses>(), {}, core::real_clock(),
                                            testing_support::kTestBrowserLimits);
    ASSERT_TRUE(launched) << launched.error();
    { std::ofstream(std::string(out) + ".part") << (*launched)->process.profile(); }
    std::filesystem::rename(std::string(out) + ".part", out);
    for (;;) pause();
}

TEST(KilledProgram, TakesItsBrowserAlongAndTheNextStartRemovesItsFolder) {
    testing_support::TempDir tmp;
    const std::string out = tmp.path() + "/profile.txt";
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    ScopedEnv helper_out("QUELT_TEST_HELPER_OUT", out);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=KilledProgram.Helper";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t helper = -1;
    ASSERT_EQ(posix_spawn(&helper, self.c_str(), nullptr, nullptr, argv, environ), 0);
    // However the test ends, the helper does not outlive it.
    testing_support::ScopeExit end_helper([&] {
        if (helper <= 0) return;
        kill(helper, SIGKILL);
        waitpid(helper, nullptr, 0);
    });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }, testing_support::kWaitLimit));
    std::string profile;
    std::ifstream(out) >> profile;
    ASSERT_TRUE(testing_support::any_process_names(profile));

    ASSERT_EQ(kill(helper, SIGKILL), 0);
    waitpid(helper, nullptr, 0);
    helper = -1;
    EXPECT_TRUE(eventually([&] { return !testing_support::any_process_names(profile); }, testing_support::kWaitLimit));
    EXPECT_TRUE(std::filesystem::exists(profile));  // nobody was left to remove it

    // The next start, whatever browser it finds, clears what the dead run
    // left behind.
    std::ofstream(tmp.path() + "/quits") << "#!/bin/sh\nexit 3\n";
    std::filesystem::permissions(tmp.path() + "/quits", std::filesystem::perms::owner_all);
    ScopedEnv program("QUELT_AGENT_BROWSER", tmp.path() + "/quits");
    auto next = browser::browser_launch(std::make_shared<browser::BrowserProcesses>(), {}, core::real_clock(),
                                        testing_support::kTestBrowserLimits);
    ASSERT_FALSE(next);
    EXPECT_FALSE(std::filesystem::exists(profile));
    (void)browser::browser_wait_cleanups(testing_support::kWaitLimit);
}

}  // namespace
