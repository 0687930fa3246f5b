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

constexpr size_t kMaxRequests = 2000;
constexpr size_t kMaxInFlight = 500;

constexpr std::string_view kPageCrashed =
    "The page crashed, so Quelt Agent closed the browser; the next browser call starts a fresh one.";
constexpr std::string_view kPageClosed =
    "The page was closed, so Quelt Agent closed the browser; the next browser call starts a fresh one.";

void mark_gone(PageEvents& events, std::string_view why) {
    if (!events.gone.empty()) return;
    events.gone = why;
    events.gone_signal.request_stop();
}

const json& member(const json& object, const char* key) {
    static const json missing;
    if (!object.is_object()) return missing;
    auto it = object.find(key);
    return it == object.end() ? missing : *it;
}

std::string string_or(const json& value, std::string_view fallback) {
    return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

std::optional<double> number(const json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

std::optional<int64_t> integer(const json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return value.get<int64_t>();
    }
    return std::nullopt;
}

void forget_request_order(PageEvents& events, const std::string& id) {
    auto it = std::find(events.request_order.begin(), events.request_order.end(), id);
    if (it != events.request_order.end()) events.request_order.erase(it);
}

void put_request(PageEvents& events, const std::string& id, RequestRecord record) {
    auto [it, inserted] = events.requests.insert_or_assign(id, std::move(record));
    (void)it;
    if (inserted) events.request_order.push_back(id);
}

// What a request keeps of a text the page chose: what a listing can show of
// it. The "failed" lines show 300 characters of an address, so they take the
// kept one as is.
static_assert(kRequestUrlChars == 300);
std::string kept_text(const json& value, std::string_view fallback, size_t chars) {
    return browser_cut_text(value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : fallback,
                            chars);
}

std::string with_location(std::string text, const json& url, const json& line) {
    return text + browser_exception_location(url, line);
}

void on_request_will_be_sent(PageEvents& events, const std::string& id, const json& params) {
    if (events.requests.size() > kMaxRequests) {
        events.requests.clear();
        events.request_order.clear();
    }
    if (events.in_flight.size() > kMaxInFlight) events.in_flight.clear();
    auto time = number(member(params, "timestamp"));
    const json& redirect = member(params, "redirectResponse");
    if (redirect.is_object()) {
        if (auto record = browser_take_request(events, id)) {
            record->status = integer(member(redirect, "status"));
            browser_log_push(events.network, browser_network_entry(*record, time, ""));
        }
    }
    const json& request = member(params, "request");
    RequestRecord record;
    record.method = kept_text(member(request, "method"), "GET", kRequestMethodChars);
    record.url = kept_text(member(request, "url"), "", kRequestUrlChars);
    const json& type = member(params, "type");
    record.type = core::ascii_lower(string_or(type, "other"));
    record.start = time.value_or(0);
    put_request(events, id, std::move(record));
    events.in_flight.insert(id);
    events.last_network_activity = events.clock->now();
    const json& frame = member(params, "frameId");
    const json& loader = member(params, "loaderId");
    if (type.is_string() && type.get_ref<const std::string&>() == "Document" && frame.is_string() &&
        frame.get_ref<const std::string&>() == events.main_frame_id && loader.is_string() &&
        loader.get_ref<const std::string&>() == id) {
        events.main_request_id = id;
        events.main_status.reset();
        events.main_error.clear();
    }
}

void on_response_received(PageEvents& events, const std::string& id, const json& params) {
    const json& response = member(params, "response");
    int64_t status = integer(member(response, "status")).value_or(0);
    if (id == events.main_request_id) events.main_status = status;
    auto it = events.requests.find(id);
    if (it == events.requests.end()) {
        put_request(events, id, RequestRecord{});
        it = events.requests.find(id);
    }
    RequestRecord& record = it->second;
    record.status = status;
    if (record.url.empty()) record.url = kept_text(member(response, "url"), "", kRequestUrlChars);
    if (status >= 400)
        browser_record_log(events, {"failed", fmt::format("{} {} {}", status, record.method, record.url)});
}

void on_loading_finished(PageEvents& events, const std::string& id, const json& params) {
    events.in_flight.erase(id);
    events.last_network_activity = events.clock->now();
    if (auto record = browser_take_request(events, id))
        browser_log_push(events.network, browser_network_entry(*record, number(member(params, "timestamp")), ""));
}

void on_loading_failed(PageEvents& events, const std::string& id, const json& params) {
    events.in_flight.erase(id);
    events.last_network_activity = events.clock->now();
    std::string error = string_or(member(params, "errorText"), "failed");
    if (id == events.main_request_id) events.main_error = error;
    RequestRecord record = browser_take_request(events, id).value_or(RequestRecord{});
    const json& canceled = member(params, "canceled");
    const json& blocked = member(params, "blockedReason");
    bool quiet = (canceled.is_boolean() && canceled.get<bool>()) || !blocked.is_null();
    if (!quiet) browser_record_log(events, {"failed", fmt::format("{} {} {}", record.method, record.url, error)});
    browser_log_push(events.network, browser_network_entry(record, number(member(params, "timestamp")), error));
}

bool is_main_frame(const PageEvents& events, const json& params) {
    const json& frame = member(params, "frameId");
    return frame.is_string() && frame.get_ref<const std::string&>() == events.main_frame_id;
}

// Once the browser has the next document ready to commit, a dialog the old
// one opens can no longer be answered ("Not attached to an active page")
// and holds its renderer, and with it the commit, for good. Whatever
// functions the page kept, a frozen page opens nothing: a page that has
// opened dialogs is frozen as soon as it starts to be left, well before the
// next document can be ready, and thawed once that document has committed
// or the navigation has ended. Freezing hides the page; minimising the
// window first lets restoring it show the page again.
void hold_while_leaving(PageEvents& events, CdpConnection& connection, const json& params) {
    // Without its window a frozen page could not be shown again.
    if (!is_main_frame(events, params) || !events.dialog_since_commit || events.held_while_leaving || !events.window_id)
        return;
    const std::string type = string_or(member(params, "navigationType"), "");
    if (type == "sameDocument" || type == "historySameDocument") return;
    events.held_while_leaving = true;
    cdp_send(connection, "Browser.setWindowBounds", std::nullopt,
             {{"windowId", *events.window_id}, {"bounds", {{"windowState", "minimized"}}}});
    cdp_send(connection, "Page.setWebLifecycleState", events.page_session_id, {{"state", "frozen"}});
}

// Sent after the freeze on the same connection, so the browser always ends
// with the page thawed, even when the freeze reached it late.
void release_after_leaving(PageEvents& events, CdpConnection& connection) {
    if (!events.held_while_leaving) return;
    events.held_while_leaving = false;
    cdp_send(connection, "Page.setWebLifecycleState", events.page_session_id, {{"state", "active"}});
    if (events.window_id)
        cdp_send(connection, "Browser.setWindowBounds", std::nullopt,
                 {{"windowId", *events.window_id}, {"bounds", {{"windowState", "normal"}}}});
}

// A frame of another site gets the self-answering dialogs before any of its
// scripts runs, and passes the same on to its own such frames; whatever the
// browser attached (a worker too) is then let go on.
void on_attached(PageEvents& events, CdpConnection& connection, const json& params) {
    const json& child = member(params, "sessionId");
    if (!child.is_string()) return;
    const std::string id = child.get<std::string>();
    if (string_or(member(member(params, "targetInfo"), "type"), "") == "iframe") {
        events.frame_sessions.insert(id);
        // A frame runs its document script only with its page domain on,
        // and reports through the page function only with its runtime on.
        cdp_send(connection, "Page.enable", id, json::object());
        cdp_send(connection, "Runtime.enable", id, json::object());
        cdp_send(connection, "Runtime.addBinding", id, {{"name", kDialogBinding}});
        cdp_send(connection, "Page.addScriptToEvaluateOnNewDocument", id, {{"source", browser_dialog_script()}});
        cdp_send(connection, "Target.setAutoAttach", id, browser_frame_attach_params());
    }
    cdp_send(connection, "Runtime.runIfWaitingForDebugger", id, json::object());
}

void record_dialog(PageEvents& events, const json& dialog) {
    browser_record_log(events,
                       {"info", fmt::format("{} dialog \"{}\" was accepted", string_or(member(dialog, "type"), "alert"),
                                            browser_cut_text(string_or(member(dialog, "message"), ""), 300))});
}

// A dialog the page or a frame opened after its dialogs were made to answer
// themselves (see leave_page.h): logged as a shown one.
void on_binding_called(PageEvents& events, const json& params) {
    if (string_or(member(params, "name"), "") != kDialogBinding) return;
    record_dialog(events, json::parse(string_or(member(params, "payload"), ""), nullptr, false));
}

void answer_dialog(PageEvents& events, CdpConnection& connection, const std::string& session_id, const json& params) {
    events.dialog_since_commit = true;
    record_dialog(events, params);
    // Answered without waiting: this runs on the reader task, which alone
    // could deliver the reply.
    cdp_send(connection, "Page.handleJavaScriptDialog", session_id,
             json{{"accept", true}, {"promptText", string_or(member(params, "defaultPrompt"), "")}});
}

}  // namespace

const std::string& browser_dialog_script() {
    // The page function is taken once, so that the page cannot unhook it.
    static const std::string script = fmt::format(
        "(() => {{ const report = window[{0}]; "
        "const text = v => v === undefined ? '' : String(v); "
        "const shown = (type, message) => {{ try {{ report(JSON.stringify({{type, message: text(message)}})); }} "
        "catch (_) {{}} }}; "
        "window.alert = function alert(message) {{ shown('alert', message); }}; "
        "window.confirm = function confirm(message) {{ shown('confirm', message); return true; }}; "
        "window.prompt = function prompt(message, value) {{ shown('prompt', message); return text(value); }}; "
        "}})()",
        browser_js_string(kDialogBinding));
    return script;
}

json browser_frame_attach_params() {
    return json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
}

std::string browser_level_name(std::string_view word) {
    if (word == "warn" || word == "warning") return "warn";
    if (word == "info") return "info";
    if (word == "error" || word == "assert") return "error";
    if (word == "debug" || word == "verbose") return "debug";
    return "log";
}

void browser_ring_push_log(std::deque<LogEntry>& ring, const LogEntry& entry) {
    if (!ring.empty() && ring.back().level == entry.level && ring.back().message == entry.message &&
        ring.back().whole == entry.whole) {
        if (ring.back().count < std::numeric_limits<uint32_t>::max()) ++ring.back().count;
        return;
    }
    if (ring.size() >= kPageRingSize) ring.pop_front();
    ring.push_back(entry);
}

void browser_log_push(std::deque<NetworkEntry>& ring, NetworkEntry entry) {
    if (ring.size() >= kPageRingSize) ring.pop_front();
    ring.push_back(std::move(entry));
}

void browser_record_log(PageEvents& events, LogEntry entry) {
    std::string cut = browser_cut_text(entry.message, kLogLineChars);
    if (cut.size() != entry.message.size()) {
        gchar* digest = g_compute_checksum_for_data(
            G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(entry.message.data()), entry.message.size());
        entry.whole = fmt::format("{} {}", entry.message.size(), digest);
        g_free(digest);
        entry.message = std::move(cut);
    }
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
    if (end && record.start > 0) {
        double ms = std::max(0.0, *end - record.start) * 1000.0;
        ms = std::round(ms);  // half away from zero
        entry.duration_ms = ms >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : uint64_t(ms);
    }
    return entry;
}

void browser_on_cdp_event(PageEvents& events, CdpConnection& connection, const std::optional<std::string>& session_id,
                          const std::string& method, const json& params) {
    std::lock_guard lock(events.mutex);
    // The browser's own word on the page's target, outside its session.
    if (method == "Target.detachedFromTarget" || method == "Target.targetCrashed") {
        // Inside a session: a frame of another site that went.
        if (session_id) {
            if (method == "Target.detachedFromTarget")
                events.frame_sessions.erase(string_or(member(params, "sessionId"), ""));
            return;
        }
        const json& sid = member(params, "sessionId");
        const json& tid = member(params, "targetId");
        if (method == "Target.detachedFromTarget" && sid.is_string() && !events.page_session_id.empty() &&
            sid.get_ref<const std::string&>() == events.page_session_id)
            mark_gone(events, kPageClosed);
        if (method == "Target.targetCrashed" && tid.is_string() && !events.target_id.empty() &&
            tid.get_ref<const std::string&>() == events.target_id)
            mark_gone(events, kPageCrashed);
        return;
    }
    if (session_id && events.frame_sessions.contains(*session_id)) {
        if (method == "Target.attachedToTarget") {
            on_attached(events, connection, params);
        } else if (method == "Page.javascriptDialogOpening") {
            answer_dialog(events, connection, *session_id, params);
        } else if (method == "Runtime.bindingCalled") {
            on_binding_called(events, params);
        }
        return;
    }
    if (!session_id || *session_id != events.page_session_id) return;
    if (method == "Target.attachedToTarget") return on_attached(events, connection, params);
    if (method == "Inspector.targetCrashed") return mark_gone(events, kPageCrashed);
    if (method == "Inspector.detached") return mark_gone(events, kPageClosed);
    std::string request_id = string_or(member(params, "requestId"), "");
    if (method == "Runtime.consoleAPICalled") {
        std::string level = browser_level_name(string_or(member(params, "type"), "log"));
        std::string text;
        const json& args = member(params, "args");
        if (args.is_array()) {
            for (size_t i = 0; i < args.size(); ++i) {
                if (i) text += ' ';
                text += browser_describe_value(args[i]);
            }
        }
        std::string location;
        const json& frames = member(member(params, "stackTrace"), "callFrames");
        if (frames.is_array() && !frames.empty())
            location = browser_exception_location(member(frames[0], "url"), member(frames[0], "lineNumber"));
        browser_record_log(events, {level, text + location});
    } else if (method == "Runtime.exceptionThrown") {
        browser_record_log(events, {"exception", browser_describe_exception(member(params, "exceptionDetails"))});
    } else if (method == "Log.entryAdded") {
        const json& entry = member(params, "entry");
        const json& source = member(entry, "source");
        if (source.is_string() && source.get_ref<const std::string&>() == "network") return;
        std::string level = browser_level_name(string_or(member(entry, "level"), "info"));
        browser_record_log(events, {level, with_location(string_or(member(entry, "text"), ""), member(entry, "url"),
                                                         member(entry, "lineNumber"))});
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
        if (!is_main_frame(events, params) || string_or(member(params, "disposition"), "") != "currentTab") return;
        events.navigation_asked = true;
        ++events.load_counter;
    } else if (method == "Page.frameStartedLoading") {
        const json& frame = member(params, "frameId");
        if (frame.is_string() && frame.get_ref<const std::string&>() == events.main_frame_id) {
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
        if (!is_main_frame(events, params)) return;
        events.loaded = true;
        events.navigation_asked = false;
        release_after_leaving(events, connection);
    } else if (method == "Page.frameStartedNavigating") {
        hold_while_leaving(events, connection, params);
    } else if (method == "Page.frameNavigated") {
        const json& frame = member(params, "frame");
        if (!member(frame, "parentId").is_null()) return;
        events.current_url = string_or(member(frame, "url"), "");
        ++events.commit_counter;
        events.dialog_since_commit = false;
        release_after_leaving(events, connection);
    } else if (method == "Page.navigatedWithinDocument") {
        const json& frame = member(params, "frameId");
        if (frame.is_string() && frame.get_ref<const std::string&>() == events.main_frame_id)
            events.current_url = string_or(member(params, "url"), "");
    } else if (method == "Page.javascriptDialogOpening") {
        answer_dialog(events, connection, *session_id, params);
    } else if (method == "Runtime.bindingCalled") {
        on_binding_called(events, params);
    }
}

CdpEventHandler browser_event_handler(std::shared_ptr<PageEvents> events) {
    return [events = std::move(events)](CdpConnection& connection, const std::optional<std::string>& session_id,
                                        const std::string& method, const json& params) {
        if (method == "Fetch.requestPaused")
            return browser_answer_file_load(std::shared_ptr<FileLoadRule>(events, &events->file_loads), connection,
                                            session_id, params);
        browser_on_cdp_event(*events, connection, session_id, method, params);
    };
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

bool browser_page_loaded(PageEvents& events) {
    std::lock_guard lock(events.mutex);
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
