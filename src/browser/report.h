#pragma once
// The common end of every action's report: the page's address line, the
// action's text, the screenshot note and the problems seen since the
// previous report; and the log and request listings of the console and
// network actions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/page_events.h"
#include "browser/screenshot.h"

namespace browser {

struct BrowserSession;

struct BrowserImage {
    std::string data;  // base64
    std::string mime;  // "image/jpeg"
};

// The successful result of an action and of a browser call.
struct BrowserOutput {
    std::string text;
    std::optional<BrowserImage> image;
};

// "{level}: {message}{ (xN)}" per entry, the newest `max` only, after
// "[... {} earlier entries ...]" when some were left out. Pure.
std::string browser_format_log(const std::vector<LogEntry>& entries, size_t max);

// "{method} {status} {type} {url}{ Nms}{ error}" per entry, the newest
// kRequestListMax, after "[... {} earlier requests ...]" when some were left
// out: of `entries`, and the `left_out` ones the caller did not pass. Pure.
inline constexpr size_t kRequestListMax = 200;
std::string browser_format_requests(const std::vector<NetworkEntry>& entries, size_t left_out = 0);

// What the report is made of, once the page has been read.
struct ReportFacts {
    std::string address;  // the page's address; "" shows "about:blank"
    std::string title;
    std::string main_error;
    std::optional<int64_t> main_status;
    bool loaded = true;
    std::vector<LogEntry> problems;
};

// The report's text. Pure.
std::string browser_report_text(const ReportFacts& facts, const std::string& action_text, const Screenshot* screenshot);

// The address and title from the page (waiting at most the session's
// `report_answer`, 3 seconds, for them),
// the page state and the problems taken out of their ring, made into the
// report, with the screenshot as its image. Never fails. Blocks.
BrowserOutput browser_finish_report(BrowserSession& session, const std::string& action_text,
                                    std::optional<Screenshot> screenshot, std::stop_token stop = {});

// browser_screenshot, then browser_finish_report with the picture; the
// page is asked for its address and title right after the first capture
// command, so that the answer comes while the picture is taken. Fails as
// browser_screenshot does. Blocks.
core::Expected<BrowserOutput> browser_screenshot_report(BrowserSession& session, std::string_view selector,
                                                        bool full_page, const std::string& action_text,
                                                        std::stop_token stop = {});

}  // namespace browser
