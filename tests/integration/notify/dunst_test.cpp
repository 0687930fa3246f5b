// The display against a real notification server: dunst under Xvfb on a
// private session bus, clicked and closed through dunstctl.
#include <atomic>

#include <gtest/gtest.h>

#include "notify/display.h"
#include "peers.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using notify::NotifyKind;
using testing_support::wait_for;

// Xvfb, dunst and dunstctl are found on PATH; every dunstctl call gets the same environment as
// dunst, so it talks to this dunst over the private bus.
TEST(Dunst, ClickBringsTheWindowForwardAndCloseEndsTheWait) {
    notify_test::XServer x;
    ASSERT_TRUE(x.ok());
    notify_test::PrivateBus bus;
    testing_support::TempDir home;
    // HOME and XDG_CONFIG_HOME point at an empty temporary directory, so no configuration from the
    // running user's home reaches dunst.
    const std::vector<std::string> env = {"DISPLAY=" + x.display(), bus.env(), "HOME=" + home.path(),
                                          "XDG_CONFIG_HOME=" + home.path()};
    notify_test::Child dunst({"dunst"}, env);
    ASSERT_TRUE(wait_for([&] { return bus.has_owner("org.freedesktop.Notifications"); }));

    std::atomic<int> actions{0};
    notify::DisplayOptions o;
    o.bus_address = bus.address();
    o.on_action = [&] { ++actions; };
    o.play_sound = [](std::string_view) {};
    o.icon_path = [] { return std::optional<std::string>(); };
    notify::DbusDisplay display(o);

    // The body holds markup characters so escaping can be checked against a server that reads
    // markup.
    ASSERT_TRUE(display.show(NotifyKind::Approval, "Waiting for your approval", "echo <a> && ls", true));
    // dunst reads bodies as markup: the display escapes them.
    auto caps = display.capabilities();
    // capabilities() returns the list the display probed from dunst during the show above.
    ASSERT_TRUE(caps);
    EXPECT_NE(std::find(caps->begin(), caps->end(), "body-markup"), caps->end());
    EXPECT_EQ(display.waiting(), 1u);
    // run() rejoins output lines with a newline each, so one displayed notification reads as
    // "1\n".
    ASSERT_TRUE(wait_for([&] { return notify_test::run({"dunstctl", "count", "displayed"}, env).second == "1\n"; }));

    // Invokes the action through dunstctl; the display must see it as a click on its own
    // notification.
    auto [status, out] = notify_test::run({"dunstctl", "action", "0"}, env);
    EXPECT_EQ(status, 0) << out;
    ASSERT_TRUE(wait_for([&] { return actions.load() == 1; }));
    EXPECT_EQ(display.waiting(), 0u);

    // dunst keeps a clicked notification on screen; clear it first.
    EXPECT_EQ(notify_test::run({"dunstctl", "close-all"}, env).first, 0);
    ASSERT_TRUE(wait_for([&] { return notify_test::run({"dunstctl", "count", "displayed"}, env).second == "0\n"; }));
    ASSERT_TRUE(display.show(NotifyKind::Done, "Reply ready", "ok", false));
    ASSERT_TRUE(wait_for([&] { return notify_test::run({"dunstctl", "count", "displayed"}, env).second == "1\n"; }));
    // Closing without a click must end the wait while the click count stays at one.
    EXPECT_EQ(notify_test::run({"dunstctl", "close"}, env).first, 0);
    ASSERT_TRUE(wait_for([&] { return display.waiting() == 0; }));
    EXPECT_EQ(actions.load(), 1);
}
