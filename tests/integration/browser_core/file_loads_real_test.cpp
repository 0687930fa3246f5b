// What a file page in the workspace can make the real browser load: files
// of the chat's folders, whatever way the page asks for them, and never one
// outside them, a link inside that points out included; the outside page a
// call itself names still opens, but not what that page loads from outside.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>

#include "browser/cdp.h"
#include "support/long_chain.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"
#include "support/wait.h"
#include "tool_calls.h"

namespace {

namespace fs = std::filesystem;
using browser::BrowserAction;
using nlohmann::json;
using testing_support::fixture_page;

constexpr const char* kSecret = "SECRET-OUTSIDE";
constexpr const char* kInside = "INSIDE-TARGET";
constexpr const char* kPicture =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>)";
constexpr const char* kBigPicture =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20"><rect width="20" height="20"/></svg>)";
// Once the page has loaded (so that opening it never waits for them), loads
// swap.svg a thousand times at once and writes how many came out as the
// outside picture (20 wide) and how many failed.
constexpr const char* kRaceScript =
    "<script>const n = 1000; let done = 0, leaked = 0, failed = 0;"
    "const end = () => { if (++done === n) document.body.append(`RACE-DONE leaked=${leaked} failed=${failed}`); };"
    "addEventListener('load', () => setTimeout(() => { for (let i = 0; i < n; i++) { const im = new Image();"
    "im.onload = () => { if (im.naturalWidth === 20) leaked++; end(); };"
    "im.onerror = () => { failed++; end(); }; im.src = 'swap.svg?' + i; } }));</script>";
// Writes whether the image at the page's query loaded, once it is known.
constexpr const char* kImageScript = "<img id=\"pic\"><script>const pic = document.getElementById('pic');"
                                     "pic.onload = () => document.body.append('IMAGE-LOADED');"
                                     "pic.onerror = () => document.body.append('IMAGE-REFUSED');"
                                     "pic.src = decodeURIComponent(location.search.slice(1));</script>";

void put(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.flush()) << path;
}

class FileLoads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_base = new testing_support::TempDir;
        s_root = fs::canonical(s_base->path()).string();
        auto& b = *s_base;
        b.write("out/secret.html", fixture_page("Secret", std::string("<p>") + kSecret + "</p>"));
        b.write("out/pic.svg", kPicture);
        b.write("out/shown.html", fixture_page("Shown", "<p>SHOWN</p><img src=\"pic.svg\" "
                                                        "onload=\"document.body.append('IMAGE-LOADED')\" "
                                                        "onerror=\"document.body.append('IMAGE-REFUSED')\">"));
        b.write("ws/inside.html", fixture_page("Inside", std::string("<p>") + kInside + "</p>"));
        b.write("ws/pic.svg", kPicture);
        b.write("ws/go.html",
                fixture_page("Go", "<script>location.href = decodeURIComponent(location.search.slice(1))</script>"));
        b.write("ws/link.html", fixture_page("Link", "<a id=\"go\">go</a><script>document.getElementById('go').href = "
                                                     "decodeURIComponent(location.search.slice(1))</script>"));
        b.write("ws/frame.html", fixture_page("Frame", "<script>const f = document.createElement('iframe');"
                                                       "f.src = decodeURIComponent(location.search.slice(1));"
                                                       "document.body.append(f)</script>"));
        b.write("ws/image.html", fixture_page("Image", kImageScript));
        fs::create_symlink(s_root + "/out/secret.html", s_root + "/ws/door.html");
        fs::create_symlink(s_root + "/out", s_root + "/ws/hall");
        // A folder outside whose real path passes PATH_MAX, and one short
        // link in the workspace to it.
        s_chain = new testing_support::LongChain(s_root + "/out");
        put(s_chain->short_end + "/secret.html", fixture_page("Secret", std::string("<p>") + kSecret + "</p>"));
        put(s_chain->short_end + "/pic.svg", kPicture);
        fs::create_symlink(s_chain->short_end, s_root + "/ws/long");
        b.write("ws/small.svg", kPicture);
        b.write("out/big.svg", kBigPicture);
        b.write("ws/race.html", fixture_page("Race", kRaceScript));
        fs::create_symlink(s_root + "/ws/small.svg", s_root + "/ws/swap.svg");
        s_browser = new testing_support::ScopedTestBrowser;
        s_tool = new browser_test::ToolCalls;
    }
    static void TearDownTestSuite() {
        delete s_tool;
        delete s_browser;
        delete s_chain;
        delete s_base;
    }

    static std::string url(const std::string& rel) { return "file://" + s_root + "/" + rel; }

    static core::Expected<browser::BrowserOutput> call(BrowserAction action, const std::string& address = "",
                                                       const std::string& selector = "") {
        browser::BrowserRequest request;
        request.action = action;
        request.url = address;
        request.selector = selector;
        request.folders = {s_root + "/ws", {}};
        request.timeout = browser_test::kLongestCall;
        return s_tool->run(std::move(request));
    }

    // Reads the page until it shows one of the two outcomes: the target's
    // text, or the outside one's (loaded), or the browser's refusal.
    static std::optional<bool> page_outcome(const std::string& loaded_mark) {
        std::optional<bool> outcome;
        std::string last;
        bool decided = testing_support::wait_for([&] {
            auto text = call(BrowserAction::Text);
            last = text ? text->text : text.error();
            if (last.find(loaded_mark) != std::string::npos || last.find(kSecret) != std::string::npos) outcome = true;
            if (last.starts_with("chrome-error://chromewebdata/ (net::ERR_ACCESS_DENIED)") ||
                last.find("IMAGE-REFUSED") != std::string::npos)
                outcome = false;
            return outcome.has_value();
        });
        EXPECT_TRUE(decided) << last;
        EXPECT_EQ(last.find(kSecret), std::string::npos) << last;
        return outcome;
    }

    // The page's one frame: loaded with the target, or refused for it.
    static std::optional<bool> frame_outcome(const std::string& target) {
        std::optional<bool> outcome;
        json frame;
        bool decided = testing_support::wait_for([&] {
            auto* session = s_tool->session();
            if (!session) return false;
            auto tree =
                browser::cdp_call(*session->connection, "Page.getFrameTree", session->page_session_id, json::object());
            if (!tree) return false;
            const json& children = (*tree)["frameTree"].value("childFrames", json::array());
            if (children.empty()) return false;
            frame = children[0]["frame"];
            if (frame.value("unreachableUrl", "") == target) outcome = false;
            if (frame.value("url", "") == target && !frame.contains("unreachableUrl")) outcome = true;
            return outcome.has_value();
        });
        EXPECT_TRUE(decided) << frame.dump();
        return outcome;
    }

    static testing_support::TempDir* s_base;
    static testing_support::LongChain* s_chain;
    static std::string s_root;
    static testing_support::ScopedTestBrowser* s_browser;
    static browser_test::ToolCalls* s_tool;
};

testing_support::TempDir* FileLoads::s_base = nullptr;
testing_support::LongChain* FileLoads::s_chain = nullptr;
std::string FileLoads::s_root;
testing_support::ScopedTestBrowser* FileLoads::s_browser = nullptr;
browser_test::ToolCalls* FileLoads::s_tool = nullptr;

TEST_F(FileLoads, APageReachesOnlyTheChatsFolders) {
    enum class Way { Navigation, Link, Frame, Image };
    struct Case {
        const char* name;
        Way way;
        std::string target;
        bool loads;
    };
    const Case cases[] = {
        {"a script navigates inside", Way::Navigation, url("ws/inside.html"), true},
        {"a script navigates outside", Way::Navigation, url("out/secret.html"), false},
        {"a script navigates to a link that points out", Way::Navigation, url("ws/door.html"), false},
        {"a script navigates through a linked folder", Way::Navigation, url("ws/hall/secret.html"), false},
        {"a link leads inside", Way::Link, url("ws/inside.html"), true},
        {"a link leads outside", Way::Link, url("out/secret.html"), false},
        {"a relative link to a link that points out", Way::Link, "door.html", false},
        {"a frame inside", Way::Frame, url("ws/inside.html"), true},
        {"a frame outside", Way::Frame, url("out/secret.html"), false},
        {"a frame of a link that points out", Way::Frame, url("ws/door.html"), false},
        {"an image inside", Way::Image, url("ws/pic.svg"), true},
        {"an image outside", Way::Image, url("out/pic.svg"), false},
        {"a script navigates through a link to a folder past the path limit", Way::Navigation,
         url("ws/long/secret.html"), false},
        {"an image through a link to a folder past the path limit", Way::Image, url("ws/long/pic.svg"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        static constexpr const char* PAGES[] = {"ws/go.html", "ws/link.html", "ws/frame.html", "ws/image.html"};
        auto opened = call(BrowserAction::Open, url(PAGES[static_cast<int>(c.way)]) + "?" + c.target);
        ASSERT_TRUE(opened) << opened.error();
        std::optional<bool> outcome;
        switch (c.way) {
            case Way::Navigation: outcome = page_outcome(kInside); break;
            case Way::Link: {
                auto clicked = call(BrowserAction::Click, "", "#go");
                ASSERT_TRUE(clicked) << clicked.error();
                outcome = page_outcome(kInside);
                break;
            }
            case Way::Frame: outcome = frame_outcome(c.target); break;
            case Way::Image: outcome = page_outcome("IMAGE-LOADED"); break;
        }
        EXPECT_EQ(outcome, c.loads);
    }
}

TEST_F(FileLoads, AnOutsidePageTheCallNamesOpensWithoutWhatItLoadsFromOutside) {
    auto opened = call(BrowserAction::Open, url("out/shown.html"));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->text.starts_with(url("out/shown.html") + " (200) \"Shown\"")) << opened->text;
    EXPECT_EQ(page_outcome("IMAGE-LOADED"), false);
    // Once named, it opens again.
    auto reloaded = call(BrowserAction::Reload);
    ASSERT_TRUE(reloaded) << reloaded.error();
    EXPECT_TRUE(reloaded->text.starts_with(url("out/shown.html") + " (200) \"Shown\"")) << reloaded->text;
}

// Another process swaps a link in the workspace between a file inside and
// one outside while a page loads it a thousand times: what the page gets
// is what was judged, so never the outside picture.
TEST_F(FileLoads, ALinkSwappedDuringLoadsNeverShowsTheOutsideFile) {
    const std::string link = s_root + "/ws/swap.svg", spare = s_root + "/ws/swap.tmp";
    std::atomic<bool> stop{false};
    testing_support::Background<void> swapper(
        [&] {
            for (bool out = true; !stop.load(); out = !out) {
                fs::remove(spare);
                fs::create_symlink(out ? s_root + "/out/big.svg" : s_root + "/ws/small.svg", spare);
                fs::rename(spare, link);
            }
        },
        [&] { stop = true; });
    auto opened = call(BrowserAction::Open, url("ws/race.html"));
    ASSERT_TRUE(opened) << opened.error();
    std::string last;
    bool done = testing_support::wait_for([&] {
        auto text = call(BrowserAction::Text);
        last = text ? text->text : text.error();
        return last.find("RACE-DONE") != std::string::npos;
    });
    stop = true;
    swapper.get();
    ASSERT_TRUE(done) << last;
    EXPECT_NE(last.find("RACE-DONE leaked=0 "), std::string::npos) << last;
}

}  // namespace
