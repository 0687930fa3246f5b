// A page whose renderer dies: the action running then ends at once, and the
// next call starts a fresh browser instead of waiting out its time limit;
// the crash leaves nothing in the user's folders.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "browser/cdp.h"
#include "browser/page_events.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"
#include "support/wait.h"
#include "tool_calls.h"

namespace {

using namespace browser_test;
using namespace std::chrono_literals;
using testing_support::ScopedEnv;

constexpr const char* kCrashed =
    "The page crashed, so Quelt Agent closed the browser; the next browser call starts a fresh one.";

struct CrashSite {
    testing_support::ScopedTestBrowser wrapper;
    testing_support::HttpServer site;
    CrashSite() {
        site.serve_text("GET", "/page.html", testing_support::fixture_page("Alive", "<p>alive</p>"), "text/html");
        site.serve_text("GET", "/started", "ok");
    }
};

browser::BrowserRequest text_call() {
    browser::BrowserRequest request;
    request.action = browser::BrowserAction::Text;
    request.timeout = kLongestCall;
    return request;
}

TEST(PageCrash, ARendererKilledDuringAnActionEndsItAtOnce) {
    CrashSite s;
    ToolCalls tool;
    ASSERT_TRUE(tool.open(s.site.url("/page.html")));
    const pid_t first = tool.session()->process.pid();
    browser::BrowserSession& session = *tool.session();

    // A script that says it runs and then never finishes.
    browser::BrowserRequest eval;
    eval.action = browser::BrowserAction::Eval;
    eval.script = "fetch('/started').then(() => new Promise(() => {}))";
    eval.timeout = kLongestCall;
    auto started_at = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [&] { return tool.run(eval); });
    struct Join {
        std::future<core::Expected<browser::BrowserOutput>>& f;
        ~Join() {
            if (f.valid()) f.wait();
        }
    } join{call};
    ASSERT_TRUE(
        s.site.wait_for_request([](const auto& r) { return r.path == "/started"; }, testing_support::kWaitLimit));
    EXPECT_GT(kill_renderers(session), 0);
    ASSERT_EQ(call.wait_for(testing_support::kWaitLimit), std::future_status::ready);
    auto ended = call.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), kCrashed);
    EXPECT_LT(std::chrono::steady_clock::now() - started_at,
              std::chrono::seconds(kLongestCall) / 2);  // well before the call's limit
    EXPECT_EQ(tool.session(), nullptr);

    auto next = tool.open(s.site.url("/page.html"));
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(tool.session()->process.pid(), first);
}

TEST(PageCrash, ARendererKilledBetweenCallsMeansAFreshBrowserNextCall) {
    CrashSite s;
    ToolCalls tool;
    ASSERT_TRUE(tool.open(s.site.url("/page.html")));
    browser::BrowserSession& session = *tool.session();
    const pid_t first = session.process.pid();
    EXPECT_GT(kill_renderers(session), 0);
    ASSERT_TRUE(testing_support::wait_for([&] { return browser::browser_page_gone(*session.events).has_value(); },
                                          testing_support::kWaitLimit));
    // Before, this call waited out its whole limit on the dead page.
    auto text = tool.run(text_call());
    ASSERT_TRUE(text) << text.error();
    EXPECT_TRUE(text->text.starts_with("about:blank")) << text->text;
    EXPECT_NE(tool.session()->process.pid(), first);
}

// Every path under `root`, relative to it.
std::set<std::string> tree(const std::string& root) {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        out.insert(std::filesystem::relative(entry.path(), root).string());
    return out;
}

TEST(PageCrash, ACrashedRendererLeavesTheUsersFoldersAsTheyWere) {
    // The user's config and cache folders named by the XDG variables, and
    // the ones under the home folder that stand in when they are not set.
    struct Case {
        const char* name;
        bool xdg_set;
    };
    for (const Case c : {Case{"XDG folders", true}, Case{"home folder", false}}) {
        SCOPED_TRACE(c.name);
        CrashSite s;
        testing_support::TempDir user;
        user.mkdir("home/.config");
        user.mkdir("home/.cache");
        user.mkdir("config");
        user.mkdir("cache");
        ScopedEnv home("HOME", user / "home");
        ScopedEnv config("XDG_CONFIG_HOME", c.xdg_set ? std::optional(user / "config") : std::nullopt);
        ScopedEnv cache("XDG_CACHE_HOME", c.xdg_set ? std::optional(user / "cache") : std::nullopt);
        const auto before = tree(user.path());
        {
            ToolCalls tool;
            ASSERT_TRUE(tool.open(s.site.url("/page.html")));
            browser::BrowserSession& session = *tool.session();
            // The renderer's own crash, which its crash handler reports.
            browser::cdp_send(*session.connection, "Page.crash", session.page_session_id, nlohmann::json::object());
            ASSERT_TRUE(testing_support::wait_for(
                [&] { return browser::browser_page_gone(*session.events).has_value(); }, testing_support::kWaitLimit));
        }
        EXPECT_EQ(tree(user.path()), before);
    }
}

// With core dumps on, a crashed renderer dumps where its working folder is:
// that must be inside the browser's profile, never the program's own working
// folder (usually the user's home).
TEST(PageCrash, ACrashedRendererDumpsNoCoreInTheProgramsFolder) {
    std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(pattern_file, pattern);
    if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/')
        GTEST_SKIP() << "cores here do not go to the working folder (core_pattern " << pattern << ")";
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < (1u << 20))
        GTEST_SKIP() << "core dumps cannot be switched on here";
    CrashSite s;
    testing_support::TempDir home;
    const auto was = std::filesystem::current_path();
    // A small cap keeps the dump cheap; a core is still written.
    rlimit on = before;
    on.rlim_cur = 1u << 20;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &on), 0);
    std::filesystem::current_path(home.path());
    struct Restore {
        const std::filesystem::path& folder;
        const rlimit& limit;
        ~Restore() {
            std::filesystem::current_path(folder);
            setrlimit(RLIMIT_CORE, &limit);
        }
    } restore{was, before};
    {
        ToolCalls tool;
        ASSERT_TRUE(tool.open(s.site.url("/page.html")));
        browser::BrowserSession& session = *tool.session();
        browser::cdp_send(*session.connection, "Page.crash", session.page_session_id, nlohmann::json::object());
        ASSERT_TRUE(testing_support::wait_for([&] { return browser::browser_page_gone(*session.events).has_value(); },
                                              testing_support::kWaitLimit));
    }
    EXPECT_EQ(tree(home.path()), std::set<std::string>{});
}

}  // namespace
