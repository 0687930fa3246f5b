/*
 * Freezes a page whose current document has opened a dialog before it is left, and thaws it once
 * the next document commits. page_window looks up the page's browser window once and keeps its id
 * in the shared PageEvents, under that object's mutex; both browser_quiet_dialogs and the HeldPage
 * constructor use it. HeldPage notes the commit counter, minimises the window and freezes the
 * page. release_after_commit then polls that counter or the loaded flag, and release restores the
 * window and makes the page active again. The destructor also calls release, so a page is not left
 * frozen when an action ends early.
 */
#include "browser/leave_page.h"

#include <string>

#include "browser/page_call.h"
#include "browser/session.h"

namespace browser {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Returns the kept window id when there is one; otherwise it asks the browser and keeps the
// integer it replies. A failed call or a malformed reply gives nullopt and keeps nothing, so a
// later call asks again.
std::optional<int64_t> page_window(BrowserSession& session, std::stop_token stop) {
    PageEvents& events = *session.events;
    {
        std::lock_guard lock(events.mutex);
        if (events.window_id) return events.window_id;
    }
    auto window = browser_page_call(session, "Browser.getWindowForTarget", json::object(), stop);
    if (!window || !window->is_object() || !window->contains("windowId") || !(*window)["windowId"].is_number_integer())
        return std::nullopt;
    std::lock_guard lock(events.mutex);
    events.window_id = (*window)["windowId"].get<int64_t>();
    return events.window_id;
}

}  // namespace

void browser_quiet_dialogs(BrowserSession& session, std::stop_token stop) {
    {
        PageEvents& events = *session.events;
        std::lock_guard lock(events.mutex);
        if (!events.dialog_since_commit) return;
    }
    // The event handler freezes such a page while it is left, and needs its
    // window to show it again afterwards.
    (void)page_window(session, stop);
    (void)browser_page_call(session, "Runtime.addBinding", {{"name", kDialogBinding}}, stop);
    (void)browser_page_call(session, "Runtime.evaluate", {{"expression", browser_dialog_script()}}, stop);
}

HeldPage::HeldPage(BrowserSession& session, std::stop_token stop) : m_session(session) {
    PageEvents& events = *session.events;
    {
        std::lock_guard lock(events.mutex);
        if (!events.dialog_since_commit) return;
        // This is the count at freeze time: release_after_commit takes any change from it as the
        // next document's commit.
        m_commits = events.commit_counter;
    }
    // Freezing hides the page; a page hidden by minimising its window is
    // shown again by restoring it.
    m_window = page_window(session, stop);
    // Without a window id the page is frozen but not minimised, and release sends no window
    // restore.
    if (m_window) {
        (void)cdp_call(*session.connection, "Browser.setWindowBounds", std::nullopt,
                       {{"windowId", *m_window}, {"bounds", {{"windowState", "minimized"}}}}, stop);
    }
    // This is set before the freeze is sent, so release still thaws the page when that call fails
    // or is abandoned.
    m_held = true;
    (void)browser_page_call(session, "Page.setWebLifecycleState", {{"state", "frozen"}}, stop);
}

HeldPage::~HeldPage() { release(); }

void HeldPage::release_after_commit(std::chrono::milliseconds limit, std::stop_token stop) {
    if (!m_held) return;
    core::Clock& clock = *m_session.clock;
    const auto start = clock.now();
    for (;;) {
        {
            PageEvents& events = *m_session.events;
            std::lock_guard lock(events.mutex);
            // The wait ends on a new commit since the freeze, a finished load, the limit or a stop
            // request, and the page is released in each case.
            if (events.commit_counter != m_commits || events.loaded) break;
        }
        if (clock.now() - start >= limit) break;
        // It polls every 10 ms, so a 500 ms limit makes at most about 50 checks.
        if (!clock.sleep_for(10ms, stop)) break;
    }
    release();
}

void HeldPage::release() {
    if (!m_held) return;
    // The flag is cleared first, so a second release, such as the destructor's after
    // release_after_commit, sends nothing.
    m_held = false;
    CdpConnection& connection = *m_session.connection;
    // These sends take no stop token, so an abandoned action still thaws the page and restores its
    // window.
    cdp_send(connection, "Page.setWebLifecycleState", m_session.page_session_id, {{"state", "active"}});
    if (m_window)
        cdp_send(connection, "Browser.setWindowBounds", std::nullopt,
                 {{"windowId", *m_window}, {"bounds", {{"windowState", "normal"}}}});
}

}  // namespace browser
