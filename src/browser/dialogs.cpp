#include "browser/dialogs.h"

#include <cerrno>
#include <sys/random.h>

#include <fmt/format.h>
#include <glib.h>

#include "browser/page_call.h"
#include "browser/page_events.h"
#include "browser/remote_values.h"
#include "browser/session.h"
#include "core/text.h"

namespace browser {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kHoldScripts = "Emulation.setScriptExecutionDisabled";

void record_dialog(PageEvents& events, std::string_view type, std::string_view message) {
    browser_record_log(events,
                       {"info", fmt::format("{} dialog \"{}\" was accepted", type, browser_cut_text(message, 300))});
}

// ---- the page hold: the page frozen while it is left ----
//
// A workaround for the browser (Chromium): once it has readied the page's
// next document for commit, the page's DevTools session speaks for that
// document, so Page.handleJavaScriptDialog for a dialog the old document
// opens then fails with "Not attached to an active page", and the commit
// waits on that dialog for good. A frozen document runs no script, so it
// opens none.

// With the lock held: the page marked held under a new number, and the
// commands that freeze it. Freezing hides the page; a page hidden by
// minimising its window is shown again by restoring it.
std::vector<CdpCommand> freeze_page(PageEvents& events) {
    PageDialogs& dialogs = events.dialogs;
    dialogs.held = true;
    ++dialogs.hold_number;
    std::vector<CdpCommand> commands;
    if (dialogs.window_id)
        commands.push_back({"Browser.setWindowBounds",
                            std::nullopt,
                            {{"windowId", *dialogs.window_id}, {"bounds", {{"windowState", "minimized"}}}}});
    commands.push_back({"Page.setWebLifecycleState", events.page_session_id, {{"state", "frozen"}}});
    return commands;
}

// With the lock held. Sent after the freeze on the same connection, so the
// browser always ends with the page thawed, even when the freeze reached it
// late.
void thaw_page(PageEvents& events, CdpConnection& connection) {
    PageDialogs& dialogs = events.dialogs;
    if (!dialogs.held) return;
    dialogs.held = false;
    cdp_send(connection, "Page.setWebLifecycleState", events.page_session_id, {{"state", "active"}});
    if (dialogs.window_id)
        cdp_send(connection, "Browser.setWindowBounds", std::nullopt,
                 {{"windowId", *dialogs.window_id}, {"bounds", {{"windowState", "normal"}}}});
}

// A page left by its own doing is held as soon as its navigation starts,
// well before the next document can be ready. Without its window a frozen
// page could not be shown again: it is then left alone.
void hold_while_leaving(PageEvents& events, CdpConnection& connection, const json& params) {
    const PageDialogs& dialogs = events.dialogs;
    if (!browser_is_main_frame(events, params) || !dialogs.shown_since_commit || dialogs.held || !dialogs.window_id)
        return;
    const std::string type = browser_string_or(browser_member(params, "navigationType"), "");
    if (type == "sameDocument" || type == "historySameDocument") return;
    for (const auto& c : freeze_page(events)) cdp_send(connection, c.method, c.session_id, c.params);
}

// ---- frames of other processes ----

// Whether the frame has had its dialog script: the reply to it has come.
bool installed(PageEvents& events, FrameSession& frame) {
    if (!frame.installed && frame.install_reply) {
        std::optional<core::Expected<json>> reply;
        if (frame.install_reply->wait_until(reply, core::Clock::Time::min(), *events.clock) == core::WaitStatus::Value)
            frame.installed = true;
    }
    return frame.installed;
}

// A frame's scripts held, or let go again, without waiting: a frame that
// keeps the browser's own dialogs shows none while it is held.
void hold_scripts(CdpConnection& connection, const std::string& session_id, FrameSession& frame, bool hold) {
    if (frame.scripts_held == hold) return;
    frame.scripts_held = hold;
    cdp_send(connection, kHoldScripts, session_id, {{"value", hold}});
}

// A dialog of the browser's own that a frame showed after it had the
// self-answering ones: it kept the browser's functions, and is held at once.
// Its frame is told by its id; one inside such a frame is not, and holds
// them all.
void note_own_dialog(PageEvents& events, CdpConnection& connection, const json& params) {
    if (browser_string_or(browser_member(params, "type"), "") == "beforeunload" ||
        browser_is_main_frame(events, params))
        return;
    const std::string frame_id = browser_string_or(browser_member(params, "frameId"), "");
    auto& frames = events.dialogs.frames;
    auto kept = [&](const std::string& session, FrameSession& frame) {
        if (frame.started_early && installed(events, frame)) hold_scripts(connection, session, frame, true);
    };
    for (auto& [session, frame] : frames) {
        if (frame.target_id == frame_id) return kept(session, frame);
    }
    for (auto& [session, frame] : frames) kept(session, frame);
}

void answer_dialog(PageEvents& events, CdpConnection& connection, const std::string& session_id, const json& params) {
    events.dialogs.shown_since_commit = true;
    note_own_dialog(events, connection, params);
    record_dialog(events, browser_string_or(browser_member(params, "type"), "alert"),
                  browser_string_or(browser_member(params, "message"), ""));
    // Answered without waiting: this runs on the reader task, which alone
    // could deliver the reply.
    cdp_send(connection, "Page.handleJavaScriptDialog", session_id,
             json{{"accept", true}, {"promptText", browser_string_or(browser_member(params, "defaultPrompt"), "")}});
}

// A dialog that answered itself, logged as a shown one; only a call with
// its session's key counts, whatever else the page passes.
void on_binding_called(PageEvents& events, const std::string& session_id, const json& params) {
    if (browser_string_or(browser_member(params, "name"), "") != kDialogBinding) return;
    const json& payload = browser_member(params, "payload");
    if (!payload.is_string()) return;
    std::string_view text = payload.get_ref<const std::string&>();
    const std::string key = browser_dialog_key(events.dialogs, session_id);
    if (!text.starts_with(key) || text.size() == key.size() || text[key.size()] != ' ') return;
    text.remove_prefix(key.size() + 1);
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return;
    const std::string_view type = text.substr(0, space);
    if (type != "alert" && type != "confirm" && type != "prompt") return;
    record_dialog(events, type, text.substr(space + 1));
}

// A frame of another process gets the self-answering dialogs before any of
// its scripts runs (or at once, when it already ran), and passes the same
// on to its own such frames; whatever the browser attached (a worker too)
// is then let go on.
void on_attached(PageEvents& events, CdpConnection& connection, const json& params) {
    const json& child = browser_member(params, "sessionId");
    if (!child.is_string()) return;
    const std::string id = child.get<std::string>();
    const json& info = browser_member(params, "targetInfo");
    if (browser_string_or(browser_member(info, "type"), "") == "iframe") {
        const json& waiting = browser_member(params, "waitingForDebugger");
        const bool followed = events.dialogs.frames.size() < kMaxFrameSessions;
        // A frame runs its document script only with its page domain on,
        // and reports through the page function only with its runtime on.
        cdp_send(connection, "Page.enable", id, json::object());
        cdp_send(connection, "Runtime.enable", id, json::object());
        auto install = browser_dialog_install(events.dialogs, id);
        // The frames of a frame nobody follows would wait for good.
        if (!followed) std::erase_if(install, [](const CdpCommand& c) { return c.method == "Target.setAutoAttach"; });
        FrameSession frame;
        frame.target_id = browser_string_or(browser_member(info, "targetId"), "");
        frame.started_early = !(waiting.is_boolean() && waiting.get<bool>());
        for (const auto& c : install) {
            // Its reply comes once the script has run in the frame's documents.
            if (followed && c.method == "Page.addScriptToEvaluateOnNewDocument") {
                if (auto sent = cdp_start(connection, c.method, c.session_id, c.params))
                    frame.install_reply = sent->slot;
            } else {
                cdp_send(connection, c.method, c.session_id, c.params);
            }
        }
        if (followed) events.dialogs.frames.insert_or_assign(id, std::move(frame));
    }
    cdp_send(connection, "Runtime.runIfWaitingForDebugger", id, json::object());
}

std::optional<int64_t> page_window(BrowserSession& session, std::stop_token stop) {
    PageEvents& events = *session.events;
    {
        std::lock_guard lock(events.mutex);
        if (events.dialogs.window_id) return events.dialogs.window_id;
    }
    auto window = browser_page_call(session, "Browser.getWindowForTarget", json::object(), stop);
    if (!window || !window->is_object() || !window->contains("windowId") || !(*window)["windowId"].is_number_integer())
        return std::nullopt;
    std::lock_guard lock(events.mutex);
    events.dialogs.window_id = (*window)["windowId"].get<int64_t>();
    return events.dialogs.window_id;
}

}  // namespace

core::Expected<std::string> browser_dialog_secret() {
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::fail(fmt::format("the system gave no random numbers: {}", core::last_os_error()));
        got += size_t(n);
    }
    std::string secret;
    for (unsigned char b : bytes) secret += fmt::format("{:02x}", b);
    return secret;
}

std::string browser_dialog_key(const PageDialogs& dialogs, std::string_view session_id) {
    // Each session its own key, so that a frame that could read its own (a
    // document that ran before its script, see above) learns no other.
    const std::string input = fmt::format("{}:{}", dialogs.secret, session_id);
    gchar* digest =
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(input.data()), input.size());
    std::string key(digest, 32);
    g_free(digest);
    return key;
}

std::string browser_dialog_script(std::string_view key) {
    // The page function and String are taken before any script of the
    // document runs, and the key is never handed to anything the page could
    // have replaced. Strict, so that no function of the page reaches these
    // through its callers.
    return fmt::format(
        "(() => {{ 'use strict'; const report = window[{0}], key = {1}, text = String; "
        "const shown = (type, message) => {{ try {{ report(key + ' ' + type + ' ' + message); }} catch (_) {{}} }}; "
        "const said = v => v === undefined ? '' : '' + text(v); "
        "const put = (name, f) => {{ try {{ window[name] = f; }} catch (_) {{}} }}; "
        "put('alert', function alert(message) {{ shown('alert', said(message)); }}); "
        "put('confirm', function confirm(message) {{ shown('confirm', said(message)); return true; }}); "
        "put('prompt', function prompt(message, value) {{ shown('prompt', said(message)); return said(value); }}); "
        "}})()",
        browser_js_string(kDialogBinding), browser_js_string(key));
}

std::vector<CdpCommand> browser_dialog_install(const PageDialogs& dialogs, const std::string& session_id) {
    return {
        {"Runtime.addBinding", session_id, {{"name", kDialogBinding}}},
        {"Page.addScriptToEvaluateOnNewDocument",
         session_id,
         {{"source", browser_dialog_script(browser_dialog_key(dialogs, session_id))}, {"runImmediately", true}}},
        {"Target.setAutoAttach",
         session_id,
         {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}},
    };
}

bool browser_dialog_event(PageEvents& events, CdpConnection& connection, const std::optional<std::string>& session_id,
                          const std::string& method, const json& params) {
    if (!session_id) return false;
    // Inside a session: a frame of another process that went.
    if (method == "Target.detachedFromTarget") {
        events.dialogs.frames.erase(browser_string_or(browser_member(params, "sessionId"), ""));
        return false;
    }
    // Of a frame's own events only its dialogs count, and its next document.
    if (auto frame = events.dialogs.frames.find(*session_id); frame != events.dialogs.frames.end()) {
        // Its next document has the script before its own.
        if (method == "Page.frameNavigated" &&
            browser_string_or(browser_member(browser_member(params, "frame"), "id"), "") == frame->second.target_id)
            hold_scripts(connection, frame->first, frame->second, false);
        if (method == "Target.attachedToTarget") on_attached(events, connection, params);
        if (method == "Page.javascriptDialogOpening") answer_dialog(events, connection, *session_id, params);
        if (method == "Runtime.bindingCalled") on_binding_called(events, *session_id, params);
        return true;
    }
    if (*session_id != events.page_session_id) return false;
    if (method == "Target.attachedToTarget") {
        on_attached(events, connection, params);
    } else if (method == "Page.javascriptDialogOpening") {
        answer_dialog(events, connection, *session_id, params);
    } else if (method == "Runtime.bindingCalled") {
        on_binding_called(events, *session_id, params);
    } else if (method == "Page.frameStartedNavigating") {
        hold_while_leaving(events, connection, params);
    } else if (method == "Page.frameNavigated") {
        if (browser_member(browser_member(params, "frame"), "parentId").is_null()) {
            events.dialogs.shown_since_commit = false;
            // The frames of the document left go, or wait in the browser's
            // back-forward cache, where they answer nothing until the page
            // comes back: none is held then until it shows the browser's
            // own dialog again.
            for (auto& [id, frame] : events.dialogs.frames) hold_scripts(connection, id, frame, false);
            thaw_page(events, connection);
        }
        return false;
    } else if (method == "Page.frameStoppedLoading") {
        if (browser_is_main_frame(events, params)) thaw_page(events, connection);
        return false;
    } else {
        return false;
    }
    return true;
}

DialogHold::DialogHold(BrowserSession& session, std::stop_token stop) : m_session(session) {
    PageEvents& events = *session.events;
    bool learn_window = false;
    std::vector<std::string> held;
    {
        std::lock_guard lock(events.mutex);
        learn_window = events.dialogs.shown_since_commit && !events.dialogs.window_id;
        for (const auto& [id, frame] : events.dialogs.frames)
            if (frame.scripts_held) held.push_back(id);
    }
    if (learn_window) (void)page_window(session, stop);
    // The frames held are asked again, and waited for, so that no dialog of
    // theirs drops the action's input or holds the next document. A frame
    // of a document the page has left never answers: it is not waited for.
    CdpConnection& connection = *session.connection;
    const uint64_t commits = browser_commit_count(events);
    for (const auto& id : held) {
        auto sent = cdp_start(connection, kHoldScripts, id, {{"value", true}});
        if (!sent) continue;
        (void)cdp_wait_unless(
            connection, kHoldScripts, *sent, *connection.clock, sent->deadline, 20ms,
            [&] {
                std::lock_guard lock(events.mutex);
                auto frame = events.dialogs.frames.find(id);
                return frame == events.dialogs.frames.end() || !frame->second.scripts_held ||
                       events.commit_counter != commits;
            },
            stop);
    }
}

DialogHold::~DialogHold() { release_page(); }

void DialogHold::hold_page(std::stop_token stop) {
    PageEvents& events = *m_session.events;
    {
        std::lock_guard lock(events.mutex);
        if (!events.dialogs.shown_since_commit || events.dialogs.held) return;
    }
    (void)page_window(m_session, stop);
    std::vector<std::pair<std::string, core::Expected<CdpStarted>>> sent;
    {
        // Sent under the lock, so that no release of the event handler can
        // come between marking the page held and freezing it.
        std::lock_guard lock(events.mutex);
        if (!events.dialogs.shown_since_commit || events.dialogs.held) return;
        m_commits = events.commit_counter;
        for (const auto& c : freeze_page(events))
            sent.emplace_back(c.method, cdp_start(*m_session.connection, c.method, c.session_id, c.params));
        m_page_hold = events.dialogs.hold_number;
    }
    // Frozen before the action navigates.
    CdpConnection& connection = *m_session.connection;
    for (auto& [method, call] : sent)
        if (call) (void)cdp_wait(connection, method, *call, *connection.clock, call->deadline, stop);
}

void DialogHold::release_page_after_commit(std::chrono::milliseconds limit, std::stop_token stop) {
    if (!m_page_hold) return;
    core::Clock& clock = *m_session.clock;
    const auto start = clock.now();
    for (;;) {
        {
            PageEvents& events = *m_session.events;
            std::lock_guard lock(events.mutex);
            if (!events.dialogs.held || events.dialogs.hold_number != *m_page_hold) break;
            if (events.commit_counter != m_commits || events.loaded) break;
        }
        if (clock.now() - start >= limit) break;
        if (!clock.sleep_for(10ms, stop)) break;
    }
    release_page();
}

void DialogHold::release_page() {
    if (!m_page_hold) return;
    PageEvents& events = *m_session.events;
    std::lock_guard lock(events.mutex);
    if (events.dialogs.hold_number == *m_page_hold) thaw_page(events, *m_session.connection);
    m_page_hold.reset();
}

}  // namespace browser
