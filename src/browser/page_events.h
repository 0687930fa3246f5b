#pragma once
// What the page of one browser session tells the DevTools client: console
// lines, exceptions, log entries, requests, loads, navigations and dialogs,
// kept in a PageEvents record between calls so that a report covers what
// the page did "since the last check". Dialogs are answered at once
// (dialogs.h).
//
// THREAD-SAFETY: every field is behind PageEvents::mutex. The event handler
// holds it for one event; the readers below take it briefly and never wait.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/cdp.h"
#include "browser/dialogs.h"
#include "browser/file_loads.h"
#include "core/clock.h"

namespace browser {

// The most of a log line any listing shows (a report cuts each message to
// this many characters).
inline constexpr size_t kLogLineChars = 500;

struct LogEntry {
    std::string level;  // "log", "info", "warn", "error", "debug", "failed" or "exception"
    std::string message;
    uint32_t count = 1;  // raised when the same line repeats
    // Set when the message was cut on the way in: the whole message's length
    // and digest, so that a repeat is still told by the whole line.
    std::string whole{};
    bool operator==(const LogEntry&) const = default;
};

// The most of an address that any listing or log line shows (a "failed"
// line 300 characters, the request listing 200). Requests keep no more of
// it than that, so that the addresses a page asks for cannot grow this
// program's memory.
inline constexpr size_t kRequestUrlChars = 300;
// A page names its requests' methods itself, of any length: listings show
// at most this many characters of one.
inline constexpr size_t kRequestMethodChars = 100;

struct RequestRecord {
    std::optional<int64_t> status;
    std::string method;  // cut to kRequestMethodChars on the way in
    std::string url;     // cut to kRequestUrlChars on the way in
    std::string type;    // ASCII lower case
    double start = 0;    // seconds of the browser's monotonic clock; 0 when unknown
    bool operator==(const RequestRecord&) const = default;
};

struct NetworkEntry {
    std::optional<int64_t> status;
    std::optional<uint64_t> duration_ms;
    std::string method;
    std::string type;
    std::string url;
    std::string error;  // empty when the request did not fail
    bool operator==(const NetworkEntry&) const = default;
};

inline constexpr size_t kPageRingSize = 200;

struct PageEvents {
    explicit PageEvents(core::Clock& clock = core::real_clock()) : clock(&clock) {}

    std::mutex mutex;
    core::Clock* clock;
    std::optional<int64_t> main_status;
    std::string page_session_id;
    std::string main_frame_id;
    std::string current_url;
    std::string main_request_id;
    std::string main_error;
    std::deque<NetworkEntry> network;  // oldest first, at most 200
    std::deque<LogEntry> console;      // oldest first, at most 200
    std::deque<LogEntry> problems;     // oldest first, at most 200
    std::optional<core::Clock::Time> last_network_activity;
    std::unordered_set<std::string> in_flight;
    // Request id -> record, with the order of arrival kept for listings.
    std::unordered_map<std::string, RequestRecord> requests;
    std::vector<std::string> request_order;
    uint64_t load_counter = 0;
    bool loaded = false;
    // The main frame's document has asked for the next one (a link followed,
    // a form sent), which has not started to load yet. On a busy machine
    // the start comes long after the ask.
    bool navigation_asked = false;
    // The page's target, set by the launch with the page session.
    std::string target_id;
    // Main-frame documents committed so far.
    uint64_t commit_counter = 0;
    // Moves of the main frame within its document so far.
    uint64_t same_document_counter = 0;
    // How the page's dialogs are answered and kept from holding it.
    PageDialogs dialogs;
    // Why the page is gone (its renderer crashed, or it was closed); empty
    // while it lives. `gone_signal` is requested once it is set.
    std::string gone;
    std::stop_source gone_signal;
    // Which files the pages may load; behind a lock of its own, since it is
    // judged without PageEvents::mutex.
    FileLoadRule file_loads;
};

// ---- the event handler (runs on the connection's reader task) ----

// Records one event of the page session into `events`; the dialogs and the
// frames of other processes are the dialogs' part (dialogs.h).
void browser_on_cdp_event(PageEvents& events, CdpConnection& connection, const std::optional<std::string>& session_id,
                          const std::string& method, const nlohmann::json& params);
// The CdpEventHandler bound to one PageEvents.
CdpEventHandler browser_event_handler(std::shared_ptr<PageEvents> events);

// ---- helpers (pure, or with the lock already held) ----

// "warn"/"warning" -> "warn", "info", "error"/"assert" -> "error",
// "debug"/"verbose" -> "debug", anything else "log".
std::string browser_level_name(std::string_view word);
// Both with PageEvents::mutex held: the console ring always, the problem
// ring too for warn, error, failed and exception. Every line break in the
// message is written as an escape (\n, \r, \u2028 ...), so that no text of
// the page starts a line of a listing. A message longer than kLogLineChars
// keeps only what a listing shows of it, so that the rings are bounded in
// bytes whatever the page logs.
void browser_record_log(PageEvents& events, LogEntry entry);
void browser_ring_push_log(std::deque<LogEntry>& ring, const LogEntry& entry);
void browser_log_push(std::deque<NetworkEntry>& ring, NetworkEntry entry);
std::optional<RequestRecord> browser_take_request(PageEvents& events, const std::string& request_id);
// Whether an event's "frameId" is the page's main frame.
bool browser_is_main_frame(const PageEvents& events, const nlohmann::json& params);
NetworkEntry browser_network_entry(const RequestRecord& record, std::optional<double> end, const std::string& error);

// ---- readers for the actions: each takes the lock briefly ----

// Moves with each load the main frame starts, and with each move to another
// document its document asks for.
uint64_t browser_load_generation(PageEvents& events);
// Before open and reload: problems emptied, loaded cleared (and an ask
// forgotten), main document status none and error empty.
void browser_reset_page(PageEvents& events);
// Main-frame documents committed so far.
uint64_t browser_commit_count(PageEvents& events);
// Those and the main frame's moves within its document so far.
uint64_t browser_navigation_count(PageEvents& events);
// Loaded, and no document the page asked for is on its way.
bool browser_page_loaded(PageEvents& events);
// A navigation within the document loads nothing: open sets the flag itself.
void browser_mark_loaded(PageEvents& events);
size_t browser_in_flight_count(PageEvents& events);
std::optional<core::Clock::Time> browser_last_network_activity(PageEvents& events);
// Each takes every entry out of its ring, oldest first, leaving it empty.
std::vector<LogEntry> browser_take_console(PageEvents& events);
std::vector<NetworkEntry> browser_take_network(PageEvents& events);
std::vector<LogEntry> browser_take_problems(PageEvents& events);
// Copies of the requests still in flight, in the order they were seen.
std::vector<RequestRecord> browser_copy_requests(PageEvents& events);

struct PageState {
    std::string url;  // current url
    std::optional<int64_t> main_status;
    std::string main_error;
    bool loaded = false;
};
PageState browser_page_state(PageEvents& events);
// The report's read: the state and every problem taken out, under one hold
// of the lock.
struct PageReportState {
    PageState state;
    std::vector<LogEntry> problems;
};
PageReportState browser_take_report_state(PageEvents& events);
// Why the page is gone, or none while it lives.
std::optional<std::string> browser_page_gone(PageEvents& events);

}  // namespace browser
