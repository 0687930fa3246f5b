// A page that logs 200 huge errors: the logs keep only what a report can
// show of each, so this program's memory stays where it was. (The launch
// benchmark runs the 2 MB case; 64 KiB keeps this one quick under the
// sanitizers.)
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "browser/page_events.h"
#include "browser/report.h"
#include "shared_browser.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"
#include "support/wait.h"

namespace {

using namespace browser_test;
using namespace std::chrono_literals;

long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

TEST(LogFlood, TwoHundredHugeErrorsKeepOnlyWhatAReportShows) {
    fixture_server().serve_text("GET", "/flood.html", testing_support::fixture_page("Flood", R"(<script>
addEventListener('load', () => setTimeout(() => {
  const big = 'x'.repeat(64 * 1024);
  for (let i = 0; i < 200; i++) console.error(i + big);
  console.log('done');
}));
</script>)"),
                                "text/html");
    auto& session = shared_session();
    auto& events = *session.events;
    (void)browser::browser_take_console(events);
    const long before = rss_kib();
    open_page(session, fixture_server().url("/flood.html"));
    ASSERT_TRUE(testing_support::wait_for(
        [&] {
            std::lock_guard lock(events.mutex);
            return !events.console.empty() && events.console.back().message.starts_with("done");
        },
        testing_support::kWaitLimit));
    const long after = rss_kib();
    std::vector<browser::LogEntry> problems;
    {
        std::lock_guard lock(events.mutex);
        size_t held = 0;
        for (const auto& e : events.console) held += e.message.size();
        EXPECT_LE(held, 201u * 504u);
        problems.assign(events.problems.begin(), events.problems.end());
    }
    ASSERT_EQ(problems.size(), 200u);
    EXPECT_EQ(browser::browser_format_log({problems.front()}, 30), "error: 0" + std::string(499, 'x') + " \u2026");
    // The figure: this program's memory after the page, against before it.
    std::cout << "memory of this program: " << before / 1024 << " MiB before the page, " << after / 1024
              << " MiB after it\n";
    RecordProperty("rss_before_kib", std::to_string(before));
    RecordProperty("rss_after_kib", std::to_string(after));
    (void)browser::browser_take_console(events);
    (void)browser::browser_take_problems(events);
}

}  // namespace
