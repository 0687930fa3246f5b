// The console and problem logs hold, of each line, only what a listing can
// ever show of it, so a page that logs huge lines cannot grow this program's
// memory; the listings read exactly as from the whole lines.
#include <gtest/gtest.h>

#include "browser/page_events.h"
#include "browser/report.h"

namespace {

using browser::LogEntry;

// The longest line a listing shows: 500 characters of at most four bytes,
// then " …".
constexpr size_t kMostBytes = 500 * 4 + 4;

size_t held_bytes(const browser::PageEvents& events) {
    size_t bytes = 0;
    for (const auto* ring : {&events.console, &events.problems})
        for (const auto& e : *ring) bytes += e.message.size();
    return bytes;
}

TEST(LogBounds, TwoHundredHugeErrorsHoldOnlyWhatAReportShows) {
    browser::PageEvents events;
    for (int i = 0; i < 200; ++i)
        browser::browser_record_log(events, LogEntry{"error", std::to_string(i) + std::string(1 << 16, 'x')});
    ASSERT_EQ(events.console.size(), 200u);
    ASSERT_EQ(events.problems.size(), 200u);
    EXPECT_LE(held_bytes(events), 400 * kMostBytes);
}

TEST(LogBounds, ListingsReadAsFromTheWholeLines) {
    const std::string invalid = std::string(499, 'a') + "\xE2\x82" + std::string(600, 'b');
    const std::vector<std::string> messages = {
        "short",
        std::string(500, 'x'),
        std::string(501, 'x'),
        std::string(1 << 20, 'y') + " (http://x/app.js:3)",
        std::string(700, 'z') + "\n" + std::string(10, 'w'),
        [] {
            std::string s;
            for (int i = 0; i < 600; ++i) s += "\u00e9\U0001F600";
            return s;
        }(),
        invalid,
    };
    for (const auto& m : messages) {
        browser::PageEvents events;
        browser::browser_record_log(events, LogEntry{"warn", m});
        const std::vector<LogEntry> whole = {LogEntry{"warn", m}};
        EXPECT_EQ(browser::browser_format_log(browser::browser_take_problems(events), 30),
                  browser::browser_format_log(whole, 30))
            << m.size();
        EXPECT_EQ(browser::browser_format_log(browser::browser_take_console(events), 200),
                  browser::browser_format_log(whole, 200));
    }
}

TEST(LogBounds, RepeatsAreToldByTheWholeLine) {
    const std::string head(600, 'h');
    browser::PageEvents events;
    // The same long line twice counts; two that differ only past the cut
    // stay two lines.
    browser::browser_record_log(events, LogEntry{"error", head + "same"});
    browser::browser_record_log(events, LogEntry{"error", head + "same"});
    browser::browser_record_log(events, LogEntry{"error", head + "one"});
    browser::browser_record_log(events, LogEntry{"error", head + "two"});
    browser::browser_record_log(events, LogEntry{"error", head.substr(0, 500) + " \u2026"});
    const std::vector<LogEntry> whole = {{"error", head + "same", 2},
                                         {"error", head + "one"},
                                         {"error", head + "two"},
                                         {"error", head.substr(0, 500) + " \u2026"}};
    EXPECT_EQ(browser::browser_format_log(browser::browser_take_problems(events), 30),
              browser::browser_format_log(whole, 30));
}

}  // namespace
