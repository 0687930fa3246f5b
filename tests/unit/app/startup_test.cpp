#include "app/startup.h"

#include <gtest/gtest.h>

#include "app/lockdown.h"
#include "app/setup.h"
#include "app/state.h"
#include "app/watchdog.h"
#include "bridge/approvals.h"
#include "bridge/status.h"
#include "mention/registry.h"
#include "notify/notify.h"

namespace {

TEST(RegisterStates, FiveStatesBeforeAnyWindow) {
    auto& s = app::states();
    s = app::States{};
    app::register_states();
    EXPECT_TRUE(s.approvals);
    ASSERT_TRUE(s.status);
    EXPECT_FALSE(s.status->connected.load());
    EXPECT_FALSE(s.status->offline_notified.load());
    EXPECT_EQ(s.status->epoch.load(), 0u);
    ASSERT_TRUE(s.watchers);
    EXPECT_EQ(s.watchers->size(), 0u);
    ASSERT_TRUE(s.watchdog);
    EXPECT_FALSE(s.watchdog->heartbeat());
    EXPECT_FALSE(s.watchdog->loaded.load());
    ASSERT_TRUE(s.mentions);
    EXPECT_EQ(s.mentions->size(), 0u);
    // The setup hook makes these two from their files.
    EXPECT_FALSE(s.device_store);
    EXPECT_FALSE(s.notifier);
    s = app::States{};
}

TEST(MainWindowSpec, Settings) {
    auto spec = app::main_window_spec("https://app.quelt.example/");
    EXPECT_EQ(spec.label, "main");
    EXPECT_EQ(spec.title, "Quelt Agent");
    EXPECT_EQ(std::make_pair(spec.width, spec.height), std::make_pair(1180, 800));
    EXPECT_EQ(std::make_pair(spec.min_width, spec.min_height), std::make_pair(720, 520));
    EXPECT_EQ(spec.url, "quelt://localhost/index.html");
    ASSERT_EQ(spec.scripts.size(), 1u);
    EXPECT_EQ(spec.scripts[0].source, app::lockdown_script());
    EXPECT_TRUE(spec.scripts[0].all_frames);
    EXPECT_FALSE(spec.devtools);
    EXPECT_FALSE(spec.drop_handler);
    EXPECT_TRUE(spec.on_navigation);
    EXPECT_TRUE(spec.on_new_window);
    EXPECT_TRUE(spec.on_page_load);
}

}  // namespace
