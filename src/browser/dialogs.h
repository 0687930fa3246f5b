#pragma once
// The page's JavaScript dialogs: how each is answered, logged, and kept from
// holding the page.
//
// A dialog the browser shows holds the renderer that opened it until
// DevTools answers it, and while it shows, the browser drops the page's
// input. Once the browser has readied the page's next document for commit,
// the DevTools session already speaks for that document: a dialog the old
// one opens then cannot be answered ("Not attached to an active page") and
// holds the commit for good. So every document of the page, and of each of
// its frames of other processes, gets alert, confirm and prompt that answer
// themselves as the browser would have answered them (accepted, a prompt
// given its default text) before any script of its own runs, and reports
// each through a page function with a key the page does not know.
//
// What still shows the browser's own dialogs is held apart:
//  - a question before the page is left; and a page that has shown any: it
//    is frozen while it is left (minimised first, since restoring the window
//    is what shows a frozen page again), thawed once the next document has
//    committed or the navigation has ended. The action that leaves it holds
//    it before it goes; a page left by its own doing (a link, a form, a
//    script), by the event handler as soon as its navigation starts.
//  - a frame whose first document ran before the browser let DevTools reach
//    it (a sandboxed frame of its own content runs in a process of its own
//    from its first line on) gets the self-answering dialogs late; one that
//    kept the browser's own functions before that goes on showing dialogs,
//    and has its scripts held from its first such dialog on, until it or
//    the page has another document.
//
// THREAD-SAFETY: PageDialogs lives in PageEvents, behind PageEvents::mutex.
// browser_dialog_event runs on the connection's reader task with that lock
// held and never waits; DialogHold is used by the one action that holds the
// session.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/cdp.h"
#include "core/expected.h"

namespace browser {

struct BrowserSession;
struct PageEvents;

// The page function through which self-answering dialogs report.
inline constexpr std::string_view kDialogBinding = "__queltDialog";
// The most frames of other processes a page's record follows at once; the
// dialogs of any beyond still answer themselves, but are logged only when
// they are the browser's own, and its own such frames are not attached.
inline constexpr size_t kMaxFrameSessions = 1000;

// A frame of another process, attached to the page with a session of its own.
struct FrameSession {
    std::string target_id;  // also the id of its frame
    // Its document ran before DevTools could reach it.
    bool started_early = false;
    // The reply to its script's install, and whether it has come: from then
    // on its documents have the self-answering dialogs.
    std::shared_ptr<CdpReplySlot> install_reply;
    bool installed = false;
    // Its scripts are held: it showed the browser's own dialog after it had
    // the self-answering ones, so its document kept the browser's functions.
    // Until it, or the page, has another document.
    bool scripts_held = false;
};

struct PageDialogs {
    // The keys of the page's and its frames' sessions are made from it.
    std::string secret;
    // The browser's own dialog was shown since the main frame's last commit.
    bool shown_since_commit = false;
    // The page's window, once an action has asked for it.
    std::optional<int64_t> window_id;
    // The page is frozen; each hold has its number, so that whoever took it
    // lets only that one go.
    bool held = false;
    uint64_t hold_number = 0;
    // Session id -> frame, at most kMaxFrameSessions.
    std::unordered_map<std::string, FrameSession> frames;
};

// A fresh secret from the system's random source; its failure says why.
core::Expected<std::string> browser_dialog_secret();
// The key that the calls of one session's dialogs carry.
std::string browser_dialog_key(const PageDialogs& dialogs, std::string_view session_id);
// The script that makes a document's dialogs answer themselves and report
// through kDialogBinding with `key`.
std::string browser_dialog_script(std::string_view key);
// What the page's session (at launch) and each frame's session (when it
// attaches) are given, in order: the page function, the script for every new
// document and at once for those already there, and the attaching of their
// own frames of other processes, held until they have had the same.
std::vector<CdpCommand> browser_dialog_install(const PageDialogs& dialogs, const std::string& session_id);

// The event handler's part (see page_events.h), with PageEvents::mutex
// held: answers and logs dialogs, installs the script in frames that attach,
// follows them, and holds and releases a page that is left. True when the
// event was the dialogs' alone; the main frame's navigations are watched
// and left to the caller too.
bool browser_dialog_event(PageEvents& events, CdpConnection& connection, const std::optional<std::string>& session_id,
                          const std::string& method, const nlohmann::json& params);

// What an action does about the page's dialogs. Taken before the action
// runs: learns the page's window when the page has shown the browser's own
// dialogs (the event handler needs it to hold the page), and makes sure that
// the frames whose scripts are held are held by now. Never fails: a step the
// browser refuses is left out. Blocks.
class DialogHold {
public:
    DialogHold(BrowserSession& session, std::stop_token stop);
    // Lets the page go if this action still holds it.
    ~DialogHold();
    DialogHold(const DialogHold&) = delete;
    DialogHold& operator=(const DialogHold&) = delete;

    // Before the action navigates: freezes the page when its current
    // document has shown the browser's own dialogs. Blocks.
    void hold_page(std::stop_token stop);
    // Waits until the next document has committed (or the page has loaded,
    // or `limit` has passed), then releases the page. Returns at once when
    // this action holds nothing. Blocks.
    void release_page_after_commit(std::chrono::milliseconds limit, std::stop_token stop);
    // Thaws the page and shows it again, without waiting for the browser.
    void release_page();

private:
    BrowserSession& m_session;
    std::optional<uint64_t> m_page_hold;
    uint64_t m_commits = 0;
};

}  // namespace browser
