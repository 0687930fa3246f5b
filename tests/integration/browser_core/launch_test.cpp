/*
 * Checks the shared browser's launch: a page session, a 1280x800 viewport, a Chrome agent without
 * the headless marker that the page itself also reports, and an owner-only profile folder with an
 * error log.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "browser/launch.h"
#include "browser/processes.h"
#include "shared_browser.h"
#include "support/test_browser.h"

namespace {

using namespace browser_test;

TEST(BrowserLaunch, ReadyPageWithDesktopAgentAndViewport) {
    auto& session = shared_session();
    EXPECT_FALSE(session.page_session_id.empty());
    EXPECT_EQ(session.width, 1280u);
    EXPECT_EQ(session.height, 800u);
    EXPECT_EQ(session.user_agent.find("HeadlessChrome"), std::string::npos);
    EXPECT_NE(session.user_agent.find("Chrome/"), std::string::npos);
    EXPECT_NE(session.major_version, "");
    // Evaluated inside the page, so the agent override reached the page and not just the session
    // record.
    EXPECT_EQ(evaluate(session, "navigator.userAgent"), session.user_agent);
    EXPECT_EQ(evaluate(session, "innerWidth + 'x' + innerHeight"), "1280x800");
    auto& profile = session.process.profile();
    EXPECT_TRUE(std::filesystem::is_directory(profile));
    // Owner-only, so other local users cannot read the profile.
    EXPECT_EQ(std::filesystem::status(profile).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(profile) / "browser-errors.log"));
}

}  // namespace
