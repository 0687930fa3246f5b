// The end-to-end runner itself: a private desktop, bounded waits, and
// nothing left running afterwards.
#include <fstream>

#include <signal.h>

#include "shell_app_harness.h"

namespace shell_e2e {
namespace {

// Gone, or a zombie nobody reaped yet: either way not running.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(E2eRunner, GivesAPrivateDesktopAndEndsEverythingItStarted) {
    std::vector<pid_t> pids;
    {
        auto started = testing_support::E2eEnv::start();
        ASSERT_TRUE(started) << started.error();
        testing_support::E2eEnv& env = **started;
        pids = env.desktop_pids();
        ASSERT_EQ(pids.size(), 3u);

        auto vars = env.run({"sh", "-c", "echo \"$DISPLAY|$NO_AT_BRIDGE|$HOME|$WAYLAND_DISPLAY\""}, LIMIT);
        ASSERT_EQ(vars.status, 0);
        EXPECT_EQ(vars.out, std::vector<std::string>{env.display() + "|1|" + env.home() + "|"});

        auto screen = env.run({"xdotool", "getdisplaygeometry"}, LIMIT);
        ASSERT_EQ(screen.status, 0) << screen.err;
        EXPECT_EQ(screen.out, std::vector<std::string>{"1280 1024"});

        auto names = env.run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.ListActivatableNames"},
                             LIMIT);
        ASSERT_EQ(names.status, 0) << names.err;
        std::string all;
        for (const auto& l : names.out) all += l + "\n";
        EXPECT_EQ(all.find("org.a11y.Bus"), std::string::npos);

        // A time-limited run ends at its limit, killed.
        auto slow = env.run({"sleep", "30"}, 100ms);
        EXPECT_FALSE(slow.status);

        // A process and the one it started in the background.
        auto parent = env.spawn({"sh", "-c", "sleep 300 & echo $!; wait"});
        ASSERT_TRUE(parent) << parent.error();
        auto child = (*parent)->wait_for_line([](const std::string& l) { return !l.empty(); }, LIMIT);
        ASSERT_TRUE(child);
        pids.push_back((*parent)->pid());
        pids.push_back(std::stoi(*child));
        EXPECT_FALSE((*parent)->wait_exit(10ms));
        EXPECT_FALSE((*parent)->wait_for_line("never printed", 10ms));
    }
    for (pid_t pid : pids) EXPECT_TRUE(ended(pid)) << pid;
}

}  // namespace
}  // namespace shell_e2e
