/*
 * Checks the state objects app::register_states creates before any window exists, and the fixed
 * settings app::main_window_spec returns for the main window. Each state is read through its get()
 * and compared with its starting value, so a changed default shows up here.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include "app/lockdown.h"
#include "app/setup.h"
#include "app/state.h"
#include "app/watchdog.h"
#include "bridge/approvals.h"
#include "bridge/running.h"
#include "bridge/status.h"
#include "browser/driver.h"
#include "mention/registry.h"
#include "notify/display.h"
#include "notify/notifier.h"
#include "notify/watch.h"
#include "tools/memory.h"

namespace {

TEST(RegisterStates, TheStatesBeforeAnyWindow) {
    app::States states;
    app::register_states(states);
    auto approvals = states.approvals.get();
    auto status = states.status.get();
    auto watchers = states.watchers.get();
    auto watchdog = states.watchdog.get();
    auto mentions = states.mentions.get();
    EXPECT_TRUE(approvals);
    ASSERT_TRUE(status);
    // A fresh status starts disconnected, with no offline notice sent and an epoch of zero.
    EXPECT_FALSE(status->connected.load());
    EXPECT_FALSE(status->offline_notified.load());
    EXPECT_EQ(status->epoch.load(), 0u);
    ASSERT_TRUE(watchers);
    EXPECT_EQ(watchers->size(), 0u);
    ASSERT_TRUE(watchdog);
    // There is no heartbeat until an app page finishes loading, and the watchdog starts unarmed.
    EXPECT_FALSE(watchdog->heartbeat());
    EXPECT_FALSE(watchdog->loaded.load());
    ASSERT_TRUE(mentions);
    EXPECT_EQ(mentions->size(), 0u);
    auto running = states.running.get();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->count("any"), 0u);
    auto sessions = states.browser_sessions.get();
    ASSERT_TRUE(sessions);
    EXPECT_EQ(sessions->size(), 0u);
    // Made but not connected: the display reaches the bus at its first show.
    auto display = states.notify_display.get();
    ASSERT_TRUE(display);
    EXPECT_EQ(display->waiting(), 0u);
    EXPECT_FALSE(display->capabilities());
    EXPECT_TRUE(states.memory_locks.get());
    // The setup hook makes these two from their files.
    EXPECT_FALSE(states.device_store.get());
    EXPECT_FALSE(states.notifier.get());
}

TEST(MainWindowSpec, Settings) {
    // The app address is passed in, yet the window is expected to open on the local index page,
    // not on that address.
    auto spec = app::main_window_spec("https://app.quelt.example/", std::make_shared<app::Watchdog>());
    EXPECT_EQ(spec.label, "main");
    EXPECT_EQ(spec.title, "Quelt Agent");
    EXPECT_EQ(std::make_pair(spec.width, spec.height), std::make_pair(1180, 800));
    EXPECT_EQ(std::make_pair(spec.min_width, spec.min_height), std::make_pair(720, 520));
    EXPECT_EQ(spec.url, "quelt://localhost/index.html");
    ASSERT_EQ(spec.scripts.size(), 1u);
    // Exactly one script is injected, the lockdown script, and it must run in every frame, not
    // only the top one.
    EXPECT_EQ(spec.scripts[0].source, app::lockdown_script());
    EXPECT_TRUE(spec.scripts[0].all_frames);
    // Developer tools are off and there is no drop handler, while the navigation, new-window and
    // page-load hooks must all be set.
    EXPECT_FALSE(spec.devtools);
    EXPECT_FALSE(spec.drop_handler);
    EXPECT_TRUE(spec.on_navigation);
    EXPECT_TRUE(spec.on_new_window);
    EXPECT_TRUE(spec.on_page_load);
}

}  // namespace
