// The real program and its guard's helper killed outright while a browser
// call's browser is open leave its profile folder, the browser's own
// temporary folder and the guard's control group behind; the next start
// removes them, and keeps those of a program that still runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "browser/processes.h"
#include "core/call_cgroup.h"
#include "support/loopback_program.h"
#include "support/profile_processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using testing_support::any_process_names;
using testing_support::kWaitLimit;

// The children of `parent` that run as the guard's helper.
std::vector<pid_t> guard_helpers_of(pid_t parent) {
    std::vector<pid_t> found;
    for (auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos || text.find("(quelt-guard)") == std::string::npos) continue;
        char state = 0;
        pid_t ppid = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            found.push_back(std::stoi(name));
    }
    return found;
}

bool dead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || text[close + 2] == 'Z';
}

// A folder this test makes and removes, named as a live program's would be.
struct MadeFolder {
    std::string path;
    bool made = false;
    explicit MadeFolder(std::string p) : path(std::move(p)) { made = ::mkdir(path.c_str(), 0700) == 0; }
    ~MadeFolder() {
        if (made) ::rmdir(path.c_str());
    }
};

TEST(Leftovers, WhatAKilledProgramLeftGoesAtTheNextStartALiveProgramsStays) {
    // Before TMPDIR points at the profiles' folder, which holds nothing else.
    ASSERT_TRUE(testing_support::unlock_keyring());
    testing_support::TempDir workspace, outside, profiles;
    const std::string page = outside.path() + "/shown.html";
    std::ofstream(page) << testing_support::fixture_page("Shown page", "<h1>Hello</h1>");
    testing_support::ScopedTestBrowser test_browser;
    testing_support::ScopedEnv tmpdir("TMPDIR", profiles.path());

    testing_support::LoopbackProgram loopback(testing_support::linking_page("page-token"));
    ASSERT_TRUE(loopback.start_linked());
    const pid_t first = loopback.program().pid();
    loopback.hand_out("call-l1", "browser", {{"action", "open"}, {"url", page}, {"timeout", 120}}, workspace.path());
    ASSERT_TRUE(loopback.app.wait_count("POST", "/report/call-done", 1, kWaitLimit))
        << loopback.program().stderr_text();

    const std::string profile = profiles / ("quelt-agent-browser-" + std::to_string(first) + "-0");
    const std::string temp = browser::browser_private_temp(profile);
    ASSERT_TRUE(fs::is_directory(profile));
    ASSERT_TRUE(fs::is_directory(temp));
    // The program's control group folder is this test's: it holds the guard's.
    const std::optional<std::string> cgroups = core::own_cgroup_folder();
    std::optional<std::string> group;
    if (cgroups && fs::is_directory(*cgroups + "/" + std::string(core::GUARD_GROUP_PREFIX) + std::to_string(first)))
        group = *cgroups + "/" + std::string(core::GUARD_GROUP_PREFIX) + std::to_string(first);

    // Those of a program that runs: this one, which began before them.
    const std::string self = std::to_string(::getpid());
    MadeFolder live_profile(profiles / ("quelt-agent-browser-" + self + "-0"));
    MadeFolder live_temp("/tmp/quelt-agent-tmp-" + self + "-0");
    ASSERT_TRUE(live_profile.made && live_temp.made);
    std::optional<MadeFolder> live_group;
    if (group) live_group.emplace(*cgroups + "/" + std::string(core::GUARD_GROUP_PREFIX) + self);

    // Killed outright: the program, its guard's helper and WebKit's helpers.
    const std::vector<pid_t> helpers = guard_helpers_of(first);
    ASSERT_FALSE(helpers.empty());
    ASSERT_EQ(::kill(-first, SIGKILL), 0);
    auto status = loopback.program().wait_exit(kWaitLimit);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, -SIGKILL);
    for (pid_t helper : helpers) EXPECT_TRUE(testing_support::wait_for([&] { return dead(helper); }));
    // The browser ends by itself once its pipe to the program closes; its
    // folders and the guard's group stay. The browser's temporary folder in
    // /tmp and the group beside this test's are also swept by any other
    // program that starts on this machine meanwhile (tests run side by
    // side), so only the profile, in this test's own folder, must be there.
    ASSERT_TRUE(testing_support::wait_for([&] { return !any_process_names(profile); }));
    ASSERT_TRUE(fs::is_directory(profile));

    // The next start: its window opens once the leftovers are gone.
    loopback.app.forget_requests();
    ASSERT_TRUE(loopback.start());
    ASSERT_TRUE(loopback.app.wait_count("GET", "/", 1, kWaitLimit)) << loopback.program().stderr_text();
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_FALSE(fs::exists(temp));
    if (group) {
        EXPECT_FALSE(fs::exists(*group));
        EXPECT_TRUE(fs::is_directory(live_group->path));
    }
    EXPECT_TRUE(fs::is_directory(live_profile.path));
    EXPECT_TRUE(fs::is_directory(live_temp.path));
    if (!group) GTEST_SKIP() << "no control group offered here: the guard's group was not tested";
}

}  // namespace
