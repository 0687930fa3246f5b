// A browser call in the real program: the page approves it, the program
// drives a real headless browser, the page receives the call's events with
// the screenshot and the fake service receives the result with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <glib.h>

#include "core/json.h"
#include "support/loopback_program.h"
#include "support/profile_processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Width and height from a JPEG's first start-of-frame segment.
std::optional<std::pair<int, int>> jpeg_size(const std::string& base64) {
    gsize n = 0;
    guchar* raw = g_base64_decode(base64.c_str(), &n);
    std::string bytes(reinterpret_cast<char*>(raw), n);
    g_free(raw);
    if (bytes.size() < 4 || uint8_t(bytes[0]) != 0xFF || uint8_t(bytes[1]) != 0xD8) return std::nullopt;
    size_t i = 2;
    while (i + 9 < bytes.size()) {
        if (uint8_t(bytes[i]) != 0xFF) return std::nullopt;
        uint8_t marker = uint8_t(bytes[i + 1]);
        size_t length = (uint8_t(bytes[i + 2]) << 8) | uint8_t(bytes[i + 3]);
        if (marker >= 0xC0 && marker <= 0xC3)
            return std::pair<int, int>{(uint8_t(bytes[i + 7]) << 8) | uint8_t(bytes[i + 8]),
                                       (uint8_t(bytes[i + 5]) << 8) | uint8_t(bytes[i + 6])};
        i += 2 + length;
    }
    return std::nullopt;
}

TEST(BrowserRoad, ApprovedOpenReachesThePageAndTheServiceWithItsScreenshot) {
    // Before TMPDIR points at the profiles' folder, which holds nothing else.
    ASSERT_TRUE(testing_support::unlock_keyring());
    testing_support::TempDir workspace, outside, profiles;
    // A page outside the chat's folders: the call waits for the user.
    const std::string page = outside.path() + "/shown.html";
    std::ofstream(page) << testing_support::fixture_page("Shown page", "<h1>Hello from the browser</h1>");
    testing_support::ScopedTestBrowser browser;
    testing_support::ScopedEnv tmpdir("TMPDIR", profiles.path());

    testing_support::LoopbackProgram loopback(testing_support::linking_page("page-token"));
    auto& app = loopback.app;
    auto& api = loopback.api;
    ASSERT_TRUE(loopback.start_linked());
    // The longest limit a call may ask for, so that a busy machine decides
    // nothing.
    loopback.hand_out("call-b1", "browser", {{"action", "open"}, {"url", page}, {"timeout", 120}}, workspace.path());

    // The program's own limits (browser start, page load, each DevTools
    // reply) add up to more than a minute on a busy machine; wait past them
    // so that a failure is the program's verdict, not this test's budget.
    ASSERT_TRUE(app.wait_count("POST", "/report/call-done", 1, testing_support::kWaitLimit))
        << (app.count("POST", "/report/call-error") ? app.requests("POST", "/report/call-error")[0].body : "")
        << loopback.program().stderr_text();
    EXPECT_EQ(app.count("POST", "/report/call-pending"), 1u);
    EXPECT_EQ(app.count("POST", "/report/decided"), 1u);
    auto running = core::Json::parse(app.requests("POST", "/report/call-running")[0].body);
    EXPECT_EQ(running["image"], false);
    EXPECT_FALSE(running.contains("image_data"));

    auto done = core::Json::parse(app.requests("POST", "/report/call-done")[0].body);
    const std::string file_url = "file://" + page;
    const std::string output = done["output"];
    EXPECT_TRUE(output.starts_with(file_url + " (200) \"Shown page\"")) << output;
    EXPECT_NE(output.find("\nScreenshot attached (1280x800 px, JPEG)."), std::string::npos) << output;
    EXPECT_EQ(done["image"], true);
    EXPECT_EQ(done["image_mime"], "image/jpeg");
    auto size = jpeg_size(done["image_data"]);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (std::pair<int, int>{1280, 800}));

    ASSERT_TRUE(api.wait_count("POST", "/bridge/result", 1, testing_support::kWaitLimit));
    auto result = core::Json::parse(api.requests("POST", "/bridge/result")[0].body);
    EXPECT_EQ(result["call_id"], "call-b1");
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(result["tool"], "browser");
    EXPECT_EQ(result["output"], output);
    EXPECT_EQ(result["image"], done["image_data"]);
    EXPECT_EQ(result["image_mime"], "image/jpeg");

    // The browser does not outlive the program.
    std::vector<std::string> folders;
    for (auto& e : std::filesystem::directory_iterator(profiles.path())) folders.push_back(e.path().string());
    ASSERT_EQ(folders.size(), 1u);
    loopback.stop();
    ASSERT_TRUE(testing_support::wait_for([&] { return !testing_support::any_process_names(folders[0]); }))
        << "the browser outlived the program";
}

}  // namespace
