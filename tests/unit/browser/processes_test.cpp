#include "browser/processes.h"

#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/jump_clock.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using testing_support::TempDir;

// A process whose command line names `marker` (as its argv[0]) and that would
// otherwise live for a minute; it leads its own process group. Returns once
// its command line shows the marker: posix_spawn may return while the new
// program still sets up its arguments.
pid_t start_marked_process(const std::string& marker) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string arg0 = marker, arg1 = "60";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    EXPECT_TRUE(testing_support::wait_for([&] { return testing_support::read_file(cmdline).starts_with(marker); }));
    return pid;
}

// The exit signal of a child, waiting at most the wait limit.
int exit_signal(pid_t pid) {
    int status = 0;
    bool reaped = testing_support::wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return 0;
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(BrowserKillLeftovers, KillsOnlyProcessesNamingTheFolder) {
    TempDir dir;
    auto profile = dir.mkdir("quelt-agent-browser-1-1");
    auto mine = start_marked_process("--user-data-dir=" + profile);
    // The browser of "...-1-10" and a program that merely mentions a path
    // inside the folder are not the folder's browser.
    auto longer = start_marked_process("--user-data-dir=" + profile + "0");
    auto inside = start_marked_process(profile + "/helper");
    browser::browser_kill_leftovers(profile);
    EXPECT_EQ(exit_signal(mine), SIGKILL);
    for (pid_t other : {longer, inside}) {
        int status = 0;
        EXPECT_EQ(waitpid(other, &status, WNOHANG), 0);  // still running (not even a zombie)
        kill(other, SIGKILL);
        exit_signal(other);
    }
}

TEST(BrowserShutdownAll, KillsGroupsAndRemovesProfiles) {
    TempDir dir;
    auto p1 = dir.mkdir("profile-a");
    dir.write("profile-a/Default/Cookies", "x");
    auto p2 = dir / "profile-b";  // already removed: handled without waiting
    auto b1 = start_marked_process("browser-a");
    auto b2 = start_marked_process("browser-b");
    browser::BrowserProcesses registry;
    registry.insert(b1, p1);
    registry.insert(b2, p2);

    testing_support::JumpClock clock;
    browser::browser_shutdown_all(registry, clock);
    EXPECT_TRUE(clock.waits().empty());  // no pause was needed
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(exit_signal(b1), SIGKILL);
    EXPECT_EQ(exit_signal(b2), SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(p1));
}

TEST(BrowserShutdownAll, EmptyRegistryDoesNothing) {
    testing_support::JumpClock clock;
    browser::BrowserProcesses registry;
    browser::browser_shutdown_all(registry, clock);
    EXPECT_EQ(registry.size(), 0u);
}

TEST(RemoveFolderRetrying, GivesUpAfterTheLastAttempt) {
    // A folder inside a read-only folder cannot be removed by an ordinary
    // user; root removes it anyway, so this checks the pauses only then.
    TempDir dir;
    auto parent = dir.mkdir("locked");
    auto victim = dir.mkdir("locked/profile");
    chmod(parent.c_str(), 0500);
    testing_support::JumpClock clock;
    browser::remove_folder_retrying(victim, 8, std::chrono::milliseconds(100), clock);
    const bool removed = !std::filesystem::exists(victim);
    chmod(parent.c_str(), 0700);
    // Eight attempts have seven pauses between them.
    EXPECT_EQ(clock.waits().size(), removed ? 0u : 7u);
}

}  // namespace
