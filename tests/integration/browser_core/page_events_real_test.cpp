// Page events recorded from a real browser's page.
#include <gtest/gtest.h>

#include "browser/page_events.h"
#include "shared_browser.h"
#include "support/test_browser.h"
#include "support/wait.h"

namespace {

using namespace browser_test;
using namespace std::chrono_literals;

// Polls the page's record (never the clock) until `cond` holds.
bool until(const std::function<bool()>& cond, std::chrono::milliseconds limit = testing_support::kWaitLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

void serve_pages() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& s = fixture_server();
        s.serve_text("GET", "/events.html", testing_support::fixture_page("Events", R"(<script>
for (let i = 0; i < 1000; i++) console.log('same');
console.info('fyi');
console.warn('careful');
console.error('broken', 42);
console.assert(false, 'asserted');
fetch('/missing.json').then(() => console.log('fetched'));
setTimeout(() => { throw new Error('boom'); }, 0);
</script>)"),
                     "text/html");
        s.serve_text("GET", "/quiet.html", testing_support::fixture_page("Quiet", "<p>quiet</p>"), "text/html");
    });
}

TEST(PageEventsReal, ConsoleProblemsNetworkAndExceptions) {
    serve_pages();
    auto& session = shared_session();
    auto& events = *session.events;
    (void)browser::browser_take_console(events);
    (void)browser::browser_take_network(events);
    open_page(session, fixture_server().url("/events.html"));

    std::vector<browser::LogEntry> console, problems;
    ASSERT_TRUE(until([&] {
        for (auto& e : browser::browser_take_console(events)) console.push_back(e);
        for (auto& e : browser::browser_take_problems(events)) problems.push_back(e);
        return std::any_of(console.begin(), console.end(), [](auto& e) { return e.message.starts_with("fetched"); }) &&
               std::any_of(console.begin(), console.end(), [](auto& e) { return e.level == "exception"; });
    }));
    auto find = [&](const std::vector<browser::LogEntry>& in, const std::string& prefix) -> const browser::LogEntry* {
        for (auto& e : in)
            if (e.message.starts_with(prefix)) return &e;
        return nullptr;
    };
    auto same = find(console, "same");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->count, 1000u);
    EXPECT_EQ(same->level, "log");
    ASSERT_TRUE(find(console, "fyi"));
    EXPECT_EQ(find(console, "fyi")->level, "info");
    EXPECT_FALSE(find(problems, "fyi"));
    EXPECT_FALSE(find(problems, "same"));
    ASSERT_TRUE(find(problems, "careful"));
    EXPECT_EQ(find(problems, "careful")->level, "warn");
    ASSERT_TRUE(find(problems, "broken 42"));
    EXPECT_EQ(find(problems, "broken 42")->level, "error");
    ASSERT_TRUE(find(problems, "asserted"));
    EXPECT_EQ(find(problems, "asserted")->level, "error");
    const std::string missing = fixture_server().url("/missing.json");
    ASSERT_TRUE(find(problems, "404 GET " + missing));
    EXPECT_EQ(find(problems, "404 GET " + missing)->level, "failed");
    auto boom = find(problems, "Uncaught Error: boom");
    ASSERT_TRUE(boom);
    EXPECT_EQ(boom->level, "exception");

    // The fetch ended, so its record moved to the network log.
    std::vector<browser::NetworkEntry> network;
    ASSERT_TRUE(until([&] {
        for (auto& e : browser::browser_take_network(events)) network.push_back(e);
        return std::any_of(network.begin(), network.end(), [&](auto& e) { return e.url == missing; });
    }));
    auto page = std::find_if(network.begin(), network.end(), [&](auto& e) { return e.url.ends_with("/events.html"); });
    ASSERT_NE(page, network.end());
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->type, "document");
    EXPECT_TRUE(page->duration_ms.has_value());
    auto fetched = std::find_if(network.begin(), network.end(), [&](auto& e) { return e.url == missing; });
    EXPECT_EQ(fetched->status, 404);
    EXPECT_EQ(fetched->method, "GET");
    EXPECT_EQ(fetched->type, "fetch");
    auto state = browser::browser_page_state(events);
    EXPECT_EQ(state.url, fixture_server().url("/events.html"));
    EXPECT_EQ(state.main_status, 200);
    EXPECT_TRUE(state.loaded);
}

TEST(PageEventsReal, DialogsAreAcceptedSoThePageNeverBlocks) {
    serve_pages();
    auto& session = shared_session();
    open_page(session, fixture_server().url("/quiet.html"));
    (void)browser::browser_take_console(*session.events);
    (void)browser::browser_take_problems(*session.events);
    EXPECT_EQ(evaluate(session, "prompt('Name?', 'Ann')"), "Ann");
    EXPECT_EQ(evaluate(session, "confirm('Sure?')"), true);
    EXPECT_EQ(evaluate(session, "alert('Hi'); 'after'"), "after");
    auto console = browser::browser_take_console(*session.events);
    ASSERT_EQ(console.size(), 3u);
    EXPECT_EQ(console[0], (browser::LogEntry{"info", "prompt dialog \"Name?\" was accepted"}));
    EXPECT_EQ(console[1], (browser::LogEntry{"info", "confirm dialog \"Sure?\" was accepted"}));
    EXPECT_EQ(console[2], (browser::LogEntry{"info", "alert dialog \"Hi\" was accepted"}));
    EXPECT_TRUE(browser::browser_take_problems(*session.events).empty());
}

TEST(PageEventsReal, AMissingMainDocumentKeepsItsStatus) {
    auto& session = shared_session();
    open_page(session, fixture_server().url("/no-such-page.html"));
    EXPECT_EQ(browser::browser_page_state(*session.events).main_status, 404);
}

}  // namespace
