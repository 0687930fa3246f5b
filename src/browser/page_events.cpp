/*
 * Turns the DevTools events of one page session into the PageEvents record that the actions read.
 * browser_event_handler sends paused fetches to the file-load rule without taking the record's
 * mutex. Every other event goes through browser_on_cdp_event, which holds PageEvents::mutex for
 * the whole event and hands it to the network handlers, the log recorder or the load and
 * navigation counters. A request stays in `requests` and `request_order` until its finish or
 * failure moves it into the network ring as a NetworkEntry. Console lines and problems pass
 * through browser_record_log into bounded rings that fold repeats, and each reader at the end
 * takes the lock once.
 */
#include "browser/page_events.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <glib.h>

#include "browser/remote_values.h"
#include "core/text.h"

namespace browser {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Once the map holds more than this many records, the next request drops every record, not only
// the oldest, so the map stays bounded even when finish events never arrive.
constexpr size_t kMaxRequests = 2000;
// The same rule for in-flight ids: past 500 the set is emptied, so browser_in_flight_count can
// read low after a burst.
constexpr size_t kMaxInFlight = 500;

// The reasons mark_gone stores in PageEvents::gone; browser_page_gone returns them as they are.
constexpr std::string_view kPageCrashed =
    "The page crashed, so Quelt Agent closed the browser; the next browser call starts a fresh one.";
constexpr std::string_view kPageClosed =
    "The page was closed, so Quelt Agent closed the browser; the next browser call starts a fresh one.";

// The first reason wins: a crash followed by a detach keeps the crash text, and gone_signal is
// requested only once, which wakes anything holding its stop token.
void mark_gone(PageEvents& events, std::string_view why) {
    if (!events.gone.empty()) return;
    events.gone = why;
    events.gone_signal.request_stop();
}

// Any JSON number, integral or not, as a double; none for every other type.
std::optional<double> number(const json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

// Only integral JSON numbers count, so a float such as 200.0 gives none. An unsigned value above
// the int64 maximum also gives none instead of wrapping to a negative.
std::optional<int64_t> integer(const json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return value.get<int64_t>();
    }
    return std::nullopt;
}

// This is a linear search. The id appears at most once, because put_request appends it only on
// first insert.
void forget_request_order(PageEvents& events, const std::string& id) {
    auto it = std::find(events.request_order.begin(), events.request_order.end(), id);
    if (it != events.request_order.end()) events.request_order.erase(it);
}

// insert_or_assign replaces the record of a reused id, such as a redirect hop, in place, so the
// request keeps its first position in the listing order.
void put_request(PageEvents& events, const std::string& id, RequestRecord record) {
    auto [it, inserted] = events.requests.insert_or_assign(id, std::move(record));
    (void)it;
    if (inserted) events.request_order.push_back(id);
}

// What a request keeps of a text the page chose: what a listing can show of
// it. The "failed" lines show 300 characters of an address, so they take the
// kept one as is.
static_assert(kRequestUrlChars == 300);
// A non-string value (absent, null or a number) falls back to `fallback`, and either text is cut
// to `chars` by browser_cut_text.
std::string kept_text(const json& value, std::string_view fallback, size_t chars) {
    return browser_cut_text(value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : fallback,
                            chars);
}

// How a character that a reader may take for the end of a line is written
// in a log line; none for any other.
std::optional<std::string> line_break_escape(char32_t c) {
    if (c == U'\n') return "\\n";
    if (c == U'\r') return "\\r";
    if (c == U'\v' || c == U'\f' || (c >= 0x1c && c <= 0x1e) || c == 0x85 || c == 0x2028 || c == 0x2029)
        return fmt::format("\\u{:04x}", uint32_t(c));
    return std::nullopt;
}

// The text with its line breaks escaped, as far as a listing shows it: up
// to the first character past `max_chars`; and whether that is all of it.
std::pair<std::string, bool> one_line(std::string_view text, size_t max_chars) {
    // Code points count one each, and an escape counts its written length. With max_chars 3,
    // "ab\ncd" gives a (1), b (2), then the two-character escape (4), and the loop stops at pos 3
    // of 5, so the second value is false.
    std::string out;
    size_t pos = 0, chars = 0;
    // The test is <= max_chars, so one code point past the limit is still appended. That makes the
    // result longer than the cut browser_record_log makes, which is how it sees that something was
    // dropped.
    while (pos < text.size() && chars <= max_chars) {
        const size_t start = pos;
        if (auto escape = line_break_escape(core::next_code_point(text, pos))) {
            out += *escape;
            chars += escape->size();
        } else {
            out.append(text.substr(start, pos - start));
            ++chars;
        }
    }
    // The text is complete only when every byte was consumed.
    return {std::move(out), pos == text.size()};
}

std::string with_location(std::string text, const json& url, const json& line) {
    return text + browser_exception_location(url, line);
}

void on_request_will_be_sent(PageEvents& events, const std::string& id, const json& params) {
    // Both caps are checked before the new request is added, so the map can briefly hold
    // kMaxRequests + 1 records.
    if (events.requests.size() > kMaxRequests) {
        events.requests.clear();
        events.request_order.clear();
    }
    if (events.in_flight.size() > kMaxInFlight) events.in_flight.clear();
    auto time = number(browser_member(params, "timestamp"));
    const json& redirect = browser_member(params, "redirectResponse");
    // A redirect reuses the request id. The previous hop's record is closed first, with the
    // redirect response's status and this event's timestamp as its end, and only then does the new
    // hop take the id.
    if (redirect.is_object()) {
        if (auto record = browser_take_request(events, id)) {
            record->status = integer(browser_member(redirect, "status"));
            browser_log_push(events.network, browser_network_entry(*record, time, ""));
        }
    }
    const json& request = browser_member(params, "request");
    RequestRecord record;
    // A request with no method string is kept as GET. Its type is stored lower-cased, and "other"
    // is used when the type is absent.
    record.method = kept_text(browser_member(request, "method"), "GET", kRequestMethodChars);
    record.url = kept_text(browser_member(request, "url"), "", kRequestUrlChars);
    const json& type = browser_member(params, "type");
    record.type = core::ascii_lower(browser_string_or(type, "other"));
    // A start of 0 marks an unknown time, and browser_network_entry then gives the entry no
    // duration.
    record.start = time.value_or(0);
    put_request(events, id, std::move(record));
    events.in_flight.insert(id);
    events.last_network_activity = events.clock->now();
    const json& frame = browser_member(params, "frameId");
    const json& loader = browser_member(params, "loaderId");
    // A Document request in the main frame whose loaderId equals its request id is taken as the
    // main document. Its arrival clears the previous document's status and error, which the
    // response and failure handlers then fill again.
    if (type.is_string() && type.get_ref<const std::string&>() == "Document" && frame.is_string() &&
        frame.get_ref<const std::string&>() == events.main_frame_id && loader.is_string() &&
        loader.get_ref<const std::string&>() == id) {
        events.main_request_id = id;
        events.main_status.reset();
        events.main_error.clear();
    }
}

void on_response_received(PageEvents& events, const std::string& id, const json& params) {
    const json& response = browser_member(params, "response");
    // A response without an integral status counts as 0, which stays below the 400 that logs a
    // problem.
    int64_t status = integer(browser_member(response, "status")).value_or(0);
    if (id == events.main_request_id) events.main_status = status;
    auto it = events.requests.find(id);
    // An id with no record, such as one dropped past kMaxRequests, gets an empty record at the end
    // of the order. That record is not added to in_flight.
    if (it == events.requests.end()) {
        put_request(events, id, RequestRecord{});
        it = events.requests.find(id);
    }
    RequestRecord& record = it->second;
    record.status = status;
    if (record.url.empty()) record.url = kept_text(browser_member(response, "url"), "", kRequestUrlChars);
    // A status of 400 or above logs a failed line such as "404 GET <url>", even though the load
    // itself still finishes normally.
    if (status >= 400)
        browser_record_log(events, {"failed", fmt::format("{} {} {}", status, record.method, record.url)});
}

void on_loading_finished(PageEvents& events, const std::string& id, const json& params) {
    events.in_flight.erase(id);
    events.last_network_activity = events.clock->now();
    // The record leaves the map and the order here, so browser_copy_requests lists only unfinished
    // requests. Its duration runs from its start to this event's timestamp.
    if (auto record = browser_take_request(events, id))
        browser_log_push(events.network,
                         browser_network_entry(*record, number(browser_member(params, "timestamp")), ""));
}

void on_loading_failed(PageEvents& events, const std::string& id, const json& params) {
    events.in_flight.erase(id);
    events.last_network_activity = events.clock->now();
    std::string error = browser_string_or(browser_member(params, "errorText"), "failed");
    if (id == events.main_request_id) events.main_error = error;
    // An id without a record still gives a network entry, with an empty method and url.
    RequestRecord record = browser_take_request(events, id).value_or(RequestRecord{});
    const json& canceled = browser_member(params, "canceled");
    const json& blocked = browser_member(params, "blockedReason");
    // A cancelled or blocked load appears in the network ring with its error, but it logs no
    // failed line.
    bool quiet = (canceled.is_boolean() && canceled.get<bool>()) || !blocked.is_null();
    if (!quiet) browser_record_log(events, {"failed", fmt::format("{} {} {}", record.method, record.url, error)});
    browser_log_push(events.network, browser_network_entry(record, number(browser_member(params, "timestamp")), error));
}

}  // namespace

std::string browser_level_name(std::string_view word) {
    if (word == "warn" || word == "warning") return "warn";
    if (word == "info") return "info";
    if (word == "error" || word == "assert") return "error";
    if (word == "debug" || word == "verbose") return "debug";
    return "log";
}

// Only a repeat of the newest entry is folded, compared by level, message and whole, so A B A
// keeps three entries. The count stops at the uint32 maximum instead of wrapping.
void browser_ring_push_log(std::deque<LogEntry>& ring, const LogEntry& entry) {
    if (!ring.empty() && ring.back().level == entry.level && ring.back().message == entry.message &&
        ring.back().whole == entry.whole) {
        if (ring.back().count < std::numeric_limits<uint32_t>::max()) ++ring.back().count;
        return;
    }
    // At kPageRingSize (200) entries, the oldest is dropped before the push.
    if (ring.size() >= kPageRingSize) ring.pop_front();
    ring.push_back(entry);
}

void browser_log_push(std::deque<NetworkEntry>& ring, NetworkEntry entry) {
    if (ring.size() >= kPageRingSize) ring.pop_front();
    ring.push_back(std::move(entry));
}

void browser_record_log(PageEvents& events, LogEntry entry) {
    // The message is escaped first, so the cut to kLogLineChars applies to the escaped text, the
    // way a listing shows it.
    auto [shown, complete] = one_line(entry.message, kLogLineChars);
    std::string cut = browser_cut_text(shown, kLogLineChars);
    if (!complete || cut.size() != shown.size()) {
        // When anything was cut, `whole` keeps the original byte length and its SHA-256 hex
        // digest, so two long lines that share their first 500 characters are not folded as
        // repeats. g_free releases the string GLib allocated.
        gchar* digest = g_compute_checksum_for_data(
            G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(entry.message.data()), entry.message.size());
        entry.whole = fmt::format("{} {}", entry.message.size(), digest);
        g_free(digest);
        entry.message = std::move(cut);
    } else {
        entry.message = std::move(shown);
    }
    // Every level goes to console, and these four also go to problems, so one entry can be taken
    // from both rings.
    if (entry.level == "warn" || entry.level == "error" || entry.level == "failed" || entry.level == "exception")
        browser_ring_push_log(events.problems, entry);
    browser_ring_push_log(events.console, entry);
}

std::optional<RequestRecord> browser_take_request(PageEvents& events, const std::string& request_id) {
    auto it = events.requests.find(request_id);
    if (it == events.requests.end()) return std::nullopt;
    RequestRecord record = std::move(it->second);
    events.requests.erase(it);
    forget_request_order(events, request_id);
    return record;
}

NetworkEntry browser_network_entry(const RequestRecord& record, std::optional<double> end, const std::string& error) {
    NetworkEntry entry;
    entry.status = record.status;
    entry.method = record.method;
    entry.type = record.type;
    entry.url = record.url;
    entry.error = error;
    // A duration needs both times: start 1.5 s and end 1.75 s give 250 ms. An end before the start
    // clamps to 0.
    if (end && record.start > 0) {
        double ms = std::max(0.0, *end - record.start) * 1000.0;
        ms = std::round(ms);  // half away from zero
        // Converting a double at or above 2^64 to uint64_t is undefined, so such a value saturates
        // to the maximum.
        entry.duration_ms = ms >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : uint64_t(ms);
    }
    return entry;
}

void browser_on_cdp_event(PageEvents& events, CdpConnection& connection, const std::optional<std::string>& session_id,
                          const std::string& method, const json& params) {
    std::lock_guard lock(events.mutex);
    // Dialog events are claimed first, and nothing browser_dialog_event handles is recorded here.
    if (browser_dialog_event(events, connection, session_id, method, params)) return;
    // The browser's own word on the page's target, outside its session.
    if (method == "Target.detachedFromTarget" || method == "Target.targetCrashed") {
        if (session_id) return;  // of a frame of another process: the dialogs' part
        const json& sid = browser_member(params, "sessionId");
        const json& tid = browser_member(params, "targetId");
        // Empty ids never match, so these events are ignored until the launch sets page_session_id
        // and target_id.
        if (method == "Target.detachedFromTarget" && sid.is_string() && !events.page_session_id.empty() &&
            sid.get_ref<const std::string&>() == events.page_session_id)
            mark_gone(events, kPageClosed);
        if (method == "Target.targetCrashed" && tid.is_string() && !events.target_id.empty() &&
            tid.get_ref<const std::string&>() == events.target_id)
            mark_gone(events, kPageCrashed);
        return;
    }
    // From here on only events of the page's own session count, and every other session's events
    // are dropped.
    if (!session_id || *session_id != events.page_session_id) return;
    if (method == "Inspector.targetCrashed") return mark_gone(events, kPageCrashed);
    if (method == "Inspector.detached") return mark_gone(events, kPageClosed);
    // An event without a string requestId gives an empty id, which the network handlers still use
    // as a key.
    std::string request_id = browser_string_or(browser_member(params, "requestId"), "");
    if (method == "Runtime.consoleAPICalled") {
        std::string level = browser_level_name(browser_string_or(browser_member(params, "type"), "log"));
        std::string text;
        const json& args = browser_member(params, "args");
        if (args.is_array()) {
            for (size_t i = 0; i < args.size(); ++i) {
                if (i) text += ' ';
                text += browser_describe_value(args[i]);
            }
        }
        std::string location;
        const json& frames = browser_member(browser_member(params, "stackTrace"), "callFrames");
        // Only the top call frame gives the location appended to the console text.
        if (frames.is_array() && !frames.empty())
            location =
                browser_exception_location(browser_member(frames[0], "url"), browser_member(frames[0], "lineNumber"));
        browser_record_log(events, {level, text + location});
    } else if (method == "Runtime.exceptionThrown") {
        browser_record_log(events,
                           {"exception", browser_describe_exception(browser_member(params, "exceptionDetails"))});
    } else if (method == "Log.entryAdded") {
        const json& entry = browser_member(params, "entry");
        const json& source = browser_member(entry, "source");
        // Network-sourced log entries are skipped, since request failures are logged from the
        // Network events.
        if (source.is_string() && source.get_ref<const std::string&>() == "network") return;
        std::string level = browser_level_name(browser_string_or(browser_member(entry, "level"), "info"));
        browser_record_log(events,
                           {level, with_location(browser_string_or(browser_member(entry, "text"), ""),
                                                 browser_member(entry, "url"), browser_member(entry, "lineNumber"))});
    } else if (method == "Network.requestWillBeSent") {
        on_request_will_be_sent(events, request_id, params);
    } else if (method == "Network.responseReceived") {
        on_response_received(events, request_id, params);
    } else if (method == "Network.loadingFinished") {
        on_loading_finished(events, request_id, params);
    } else if (method == "Network.loadingFailed") {
        on_loading_failed(events, request_id, params);
    } else if (method == "Page.frameRequestedNavigation") {
        // Counted as a load from the ask on, so that an input action that
        // sends the page elsewhere waits for the next document even when
        // its load starts late. Only a move to another document is asked
        // this way.
        if (!browser_is_main_frame(events, params) ||
            browser_string_or(browser_member(params, "disposition"), "") != "currentTab")
            return;
        events.navigation_asked = true;
        // Together with the start below, one followed link moves load_counter twice, so the
        // counter counts load events, not documents.
        ++events.load_counter;
    } else if (method == "Page.frameStartedLoading") {
        if (browser_is_main_frame(events, params)) {
            events.loaded = false;
            events.navigation_asked = false;
            ++events.load_counter;
        }
    } else if (method == "Page.loadEventFired") {
        events.loaded = true;
    } else if (method == "Page.frameStoppedLoading") {
        // A page restored from the back-forward cache fires no load event;
        // the main frame's stop is its only sign of being shown. On a normal
        // load it comes after the load event.
        if (!browser_is_main_frame(events, params)) return;
        events.loaded = true;
        events.navigation_asked = false;
    } else if (method == "Page.frameNavigated") {
        const json& frame = browser_member(params, "frame");
        // An absent parentId marks the main frame here; main_frame_id is not compared.
        if (!browser_member(frame, "parentId").is_null()) return;
        events.current_url = browser_string_or(browser_member(frame, "url"), "");
        // browser_page_wait_in_document compares this count with the one taken before its command
        // was sent.
        ++events.commit_counter;
    } else if (method == "Page.navigatedWithinDocument") {
        if (browser_is_main_frame(events, params)) {
            events.current_url = browser_string_or(browser_member(params, "url"), "");
            ++events.same_document_counter;
        }
    }
}

CdpEventHandler browser_event_handler(std::shared_ptr<PageEvents> events) {
    return [events = std::move(events)](CdpConnection& connection, const std::optional<std::string>& session_id,
                                        const std::string& method, const json& params) {
        // The aliasing constructor shares ownership of the whole PageEvents while pointing at
        // file_loads. This keeps the record alive for the answer without taking PageEvents::mutex.
        if (method == "Fetch.requestPaused")
            return browser_answer_file_load(std::shared_ptr<FileLoadRule>(events, &events->file_loads), connection,
                                            session_id, params);
        browser_on_cdp_event(*events, connection, session_id, method, params);
    };
}

bool browser_is_main_frame(const PageEvents& events, const json& params) {
    const json& frame = browser_member(params, "frameId");
    return frame.is_string() && frame.get_ref<const std::string&>() == events.main_frame_id;
}

uint64_t browser_load_generation(PageEvents& events) {
    std::lock_guard lock(events.mutex);
    return events.load_counter;
}

void browser_reset_page(PageEvents& events) {
    std::lock_guard lock(events.mutex);
    events.problems.clear();
    events.loaded = false;
    events.navigation_asked = false;
    events.main_status.reset();
    events.main_error.clear();
}

uint64_t browser_commit_count(PageEvents& events) {
    std::lock_guard lock(events.mutex);
    return events.commit_counter;
}

uint64_t browser_navigation_count(PageEvents& events) {
    std::lock_guard lock(events.mutex);
    return events.commit_counter + events.same_document_counter;
}

bool browser_page_loaded(PageEvents& events) {
    std::lock_guard lock(events.mutex);
    // A requested navigation that has not yet started loading keeps the page counted as not
    // loaded, even after the old document's load event.
    return events.loaded && !events.navigation_asked;
}

void browser_mark_loaded(PageEvents& events) {
    std::lock_guard lock(events.mutex);
    events.loaded = true;
    events.navigation_asked = false;
}

size_t browser_in_flight_count(PageEvents& events) {
    std::lock_guard lock(events.mutex);
    return events.in_flight.size();
}

std::optional<core::Clock::Time> browser_last_network_activity(PageEvents& events) {
    std::lock_guard lock(events.mutex);
    return events.last_network_activity;
}

// Moving entries out and clearing the ring under one lock means each entry is returned once.
std::vector<LogEntry> browser_take_console(PageEvents& events) {
    std::lock_guard lock(events.mutex);
    std::vector<LogEntry> out(std::make_move_iterator(events.console.begin()),
                              std::make_move_iterator(events.console.end()));
    events.console.clear();
    return out;
}

std::vector<NetworkEntry> browser_take_network(PageEvents& events) {
    std::lock_guard lock(events.mutex);
    std::vector<NetworkEntry> out(std::make_move_iterator(events.network.begin()),
                                  std::make_move_iterator(events.network.end()));
    events.network.clear();
    return out;
}

std::vector<LogEntry> browser_take_problems(PageEvents& events) {
    std::lock_guard lock(events.mutex);
    std::vector<LogEntry> out(std::make_move_iterator(events.problems.begin()),
                              std::make_move_iterator(events.problems.end()));
    events.problems.clear();
    return out;
}

// Records are copied in arrival order; an id left in the order without a record is skipped.
std::vector<RequestRecord> browser_copy_requests(PageEvents& events) {
    std::lock_guard lock(events.mutex);
    std::vector<RequestRecord> out;
    out.reserve(events.request_order.size());
    for (const auto& id : events.request_order) {
        auto it = events.requests.find(id);
        if (it != events.requests.end()) out.push_back(it->second);
    }
    return out;
}

PageState browser_page_state(PageEvents& events) {
    std::lock_guard lock(events.mutex);
    return {events.current_url, events.main_status, events.main_error, events.loaded};
}

std::optional<std::string> browser_page_gone(PageEvents& events) {
    std::lock_guard lock(events.mutex);
    if (events.gone.empty()) return std::nullopt;
    return events.gone;
}

// State and problems are read under one hold of the lock, so no problem can arrive between the two
// reads.
PageReportState browser_take_report_state(PageEvents& events) {
    std::lock_guard lock(events.mutex);
    PageReportState out;
    out.state = {events.current_url, events.main_status, events.main_error, events.loaded};
    out.problems.assign(std::make_move_iterator(events.problems.begin()),
                        std::make_move_iterator(events.problems.end()));
    events.problems.clear();
    return out;
}

}  // namespace browser
