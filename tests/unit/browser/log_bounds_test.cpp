// The console and problem logs hold, of each line, and the request records
// and the network log, of each address, only what a listing can ever show of
// it, so a page that logs huge lines or asks for huge addresses cannot grow
// this program's memory; the listings read exactly as from the whole lines
// and addresses.
#include <gtest/gtest.h>

#include "browser/page_events.h"
#include "browser/remote_values.h"
#include "browser/report.h"

namespace {

using browser::LogEntry;
using browser::NetworkEntry;
using nlohmann::json;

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

// A page session fed network events as the reader task would.
struct NetworkPage {
    browser::CdpConnection connection;
    browser::PageEvents events;
    NetworkPage() { events.page_session_id = "PAGE"; }
    void event(const std::string& method, const json& params) {
        browser::browser_on_cdp_event(events, connection, "PAGE", method, params);
    }
    void start(const std::string& id, const std::string& url, double time, const std::string& method = "GET") {
        event("Network.requestWillBeSent", {{"requestId", id},
                                            {"timestamp", time},
                                            {"type", "Fetch"},
                                            {"request", {{"method", method}, {"url", url}}}});
    }
};

// The longest address and method a record keeps: 300 and 100 characters of
// at most four bytes, then " …".
constexpr size_t kMostUrlBytes = browser::kRequestUrlChars * 4 + 4;
constexpr size_t kMostMethodBytes = browser::kRequestMethodChars * 4 + 4;

std::string request_id(int i) {
    std::string id = "R";
    return id += std::to_string(i);
}

TEST(NetworkBounds, HugeAddressesHoldOnlyWhatAListingShows) {
    NetworkPage page;
    const std::string huge(1 << 16, 'u');
    // 200 that finish (one through a redirect) and 300 that never do, every
    // other one with a method as long as its address.
    for (int i = 0; i < 500; ++i)
        page.start(request_id(i), "http://h/" + request_id(i) + huge, 1, i % 2 ? huge : "GET");
    page.event("Network.requestWillBeSent", {{"requestId", "R0"},
                                             {"redirectResponse", {{"status", 302}}},
                                             {"request", {{"url", "http://h/again" + huge}}}});
    for (int i = 0; i < 200; ++i) {
        const std::string id = request_id(i);
        page.event("Network.responseReceived", {{"requestId", id}, {"response", {{"status", 404}}}});
        page.event("Network.loadingFinished", {{"requestId", id}, {"timestamp", 2}});
    }
    std::lock_guard lock(page.events.mutex);
    ASSERT_EQ(page.events.requests.size(), 300u);
    ASSERT_EQ(page.events.network.size(), 200u);
    for (const auto& [id, record] : page.events.requests) {
        EXPECT_LE(record.url.size(), kMostUrlBytes) << id;
        EXPECT_LE(record.method.size(), kMostMethodBytes) << id;
    }
    for (const auto& entry : page.events.network) {
        EXPECT_LE(entry.url.size(), kMostUrlBytes);
        EXPECT_LE(entry.method.size(), kMostMethodBytes);
    }
    for (const auto& entry : page.events.problems) EXPECT_LE(entry.message.size(), kMostBytes);
}

TEST(NetworkBounds, ListingsAndFailedLinesReadAsFromTheWholeAddress) {
    std::string wide;
    for (int i = 0; i < 400; ++i) wide += "\u00e9\U0001F600";
    const std::vector<std::string> urls = {
        "http://h/short",
        "http://h/" + std::string(191, 'a'),  // 200 characters
        "http://h/" + std::string(192, 'a'),  // 201
        "http://h/" + std::string(291, 'b'),  // 300
        "http://h/" + std::string(292, 'b'),  // 301
        "http://h/" + wide,
        "http://h/" + std::string(1 << 20, 'c'),
    };
    // How the address arrives and how the request ends: a 404 answer, a
    // failure before any answer, and an answer to a request whose start
    // was never seen, which brings the address itself.
    enum class Road { Answered, Failed, AnswerOnly };
    for (const auto& url : urls) {
        for (Road road : {Road::Answered, Road::Failed, Road::AnswerOnly}) {
            SCOPED_TRACE(testing::Message() << url.size() << " bytes, road " << int(road));
            NetworkPage page;
            NetworkEntry whole{std::nullopt, 500, "GET", "fetch", url, ""};
            std::string failed_line;
            if (road != Road::AnswerOnly) page.start("R", url, 1);
            if (road == Road::Failed) {
                page.event("Network.loadingFailed",
                           {{"requestId", "R"}, {"timestamp", 1.5}, {"errorText", "net::ERR_FAILED"}});
                whole.error = "net::ERR_FAILED";
                failed_line = "GET " + browser::browser_cut_text(url, 300) + " net::ERR_FAILED";
            } else {
                page.event("Network.responseReceived",
                           {{"requestId", "R"}, {"response", {{"status", 404}, {"url", url}}}});
                // Still in flight: listed from its record.
                auto pending = browser::browser_copy_requests(page.events);
                ASSERT_EQ(pending.size(), 1u);
                NetworkEntry listed{pending[0].status, std::nullopt,   pending[0].method,
                                    pending[0].type,   pending[0].url, ""};
                NetworkEntry from_whole = listed;
                from_whole.url = url;
                EXPECT_EQ(browser::browser_format_requests({listed}), browser::browser_format_requests({from_whole}));
                page.event("Network.loadingFinished", {{"requestId", "R"}, {"timestamp", 1.5}});
                whole.status = 404;
                failed_line = "404 " + std::string(road == Road::Answered ? "GET" : "") + " " +
                              browser::browser_cut_text(url, 300);
                if (road == Road::AnswerOnly) {
                    whole.method = whole.type = "";
                    whole.duration_ms.reset();
                }
            }
            EXPECT_EQ(browser::browser_format_requests(browser::browser_take_network(page.events)),
                      browser::browser_format_requests({whole}));
            auto problems = browser::browser_take_problems(page.events);
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0].message, failed_line);
        }
    }
}

}  // namespace
