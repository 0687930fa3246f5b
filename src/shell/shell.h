#pragma once
// The desktop web-view shell: one GtkApplication, labelled windows with web
// views, the local page scheme, the page command bridge with its access
// check, events to the page, hooks, dialogs and the URL opener. It knows
// nothing of the product.
//
// THREAD-SAFETY: unless a function says otherwise it may be called from any
// thread; work on GTK objects is carried out on the main thread (a call from
// a worker waits for it). Callbacks given to the shell run on the main thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/json.h"

namespace shell {

// One page command call. Answered exactly once, from any thread: the first
// resolve/reject wins, later ones are ignored. A call dropped unanswered is
// rejected with "Command {} was dropped" so the page never waits forever.
class PageCall {
public:
    virtual ~PageCall() = default;
    virtual const std::string& command() const = 0;
    // The arguments: a JSON object (the page wrapper sends objects only).
    virtual const core::OrderedJson& args() const = 0;
    // True when the page passed raw bytes (an ArrayBuffer or typed array)
    // instead of a JSON object; args() is then empty. No command reads the
    // bytes, so the shell does not keep them.
    virtual bool is_bytes_payload() const = 0;
    virtual const std::string& window_label() const = 0;
    // The address of the calling document (the window's top frame).
    virtual const std::string& page_url() const = 0;
    virtual void resolve(core::OrderedJson value) = 0;
    virtual void reject(std::string error) = 0;
};
using PageCallPtr = std::shared_ptr<PageCall>;

// Called on the main thread, one call at a time, after the access check.
// True: the dispatcher took the call and will answer it. False: unknown
// name; the shell answers "Command {} not found".
using Dispatcher = std::function<bool(PageCallPtr)>;

// Decides before the dispatcher whether a command may be called from this
// window and page. Refused calls fail with "Command {} not allowed by ACL".
// "listen" and "unlisten" are checked with these names too; the shell
// handles those two itself, the dispatcher never sees them.
// `page_url` is the calling document's own address as its relay read it,
// so a page being navigated away from is judged by where it is. Only the
// top frame of a window can call at all: frames are refused in the page.
// No access check set: every call is refused.
using AccessCheck =
    std::function<bool(std::string_view command, std::string_view window_label, std::string_view page_url)>;

// Failed: the load did not bring its page (no answer, a transport or TLS
// failure); no Finished follows it. A load that was only cancelled (by the
// next navigation, or refused by a hook) is no failure: Finished reports the
// page still shown.
enum class PageLoad { Started, Finished, Failed };

// A navigation as the hooks see it.
struct NavigationRequest {
    std::string url;
    // Which frame navigates. WebKitGTK does not tell it when a navigation
    // starts (Unknown, for every frame); for a web address the top frame's
    // document is asked about again, as Top, when its response arrives.
    enum class Frame { Unknown, Top } frame = Frame::Unknown;
    // Started by the user (a click, a key), not by a script on its own.
    bool user_gesture = false;
};

// A script run at the start of every document, in the page's own world,
// before the page's scripts (and after the page API is in place).
struct ScriptSpec {
    std::string source;
    bool all_frames = false;  // false: top frame only
};

struct WindowSpec {
    std::string label;
    std::string title;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    std::string url;  // first address
    std::vector<ScriptSpec> scripts;
    bool devtools = false;
    // The shell's own file-drop handling; off leaves drops to the web view.
    // The shell has none, so true makes create_window fail.
    bool drop_handler = false;
    // Every navigation of the window and of the frames inside its page (not
    // the window's first load of `url`): true lets it happen. It is asked
    // when the navigation starts (frame Unknown) and, for http and https
    // addresses the top frame loads, once more when the response arrives
    // (frame Top); false at either point refuses it, and a top frame refused
    // at its response keeps the page it showed. The app's own
    // navigate/reload requests pass here too.
    std::function<bool(const NavigationRequest&)> on_navigation;
    // window.open / target=_blank: always denied; the hook sees the target.
    std::function<void(const NavigationRequest&)> on_new_window;
    // Started carries the address being loaded, Finished the one shown,
    // Failed the one that could not be loaded.
    std::function<void(PageLoad, const std::string& url)> on_page_load;
};

struct SchemeResource {
    std::string bytes;
    std::string mime;
};

struct AppConfig {
    std::string app_id;  // e.g. "ir.dorvenika.agent"; single instance key
    // Called in the running instance when the program is launched again.
    // The second process exits 0 without opening anything.
    std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
    // The local page scheme ("quelt": quelt://localhost/<path>), registered
    // secure; `lookup` gets the path without the leading "/", still
    // percent-encoded, without query and fragment. Other hosts and nullopt
    // answer 404.
    std::string scheme = "quelt";
    std::function<std::optional<SchemeResource>(const std::string& path)> lookup;
    AccessCheck access;
    Dispatcher dispatcher;
    // Once, on the main thread, when the loop is ready. An error ends run().
    std::function<core::Expected<void>()> setup;
    // On the main thread after the loop ended (not after a failed setup).
    // Shell calls made in it run inline; posts are dropped.
    std::function<void()> on_exit;
    // Window icons (PNG bytes), one per size, so the desktop draws each
    // place from the nearest size; optional.
    std::vector<std::string> icon_pngs;
    // The name every window carries as both parts of its X window class, so
    // that docks tie the windows to the program's desktop entry
    // (StartupWMClass). Empty: the executable's file name.
    std::string window_class;
    // Website data (cookies, storage) is kept under $XDG_DATA_HOME/<app_id>,
    // the web cache under $XDG_CACHE_HOME/<app_id>.
};

// Makes the process say why on standard error before it aborts: an uncaught
// exception's type and text, a fatal GLib message (other GLib messages go
// where they went before), a crash signal with its address, a SIGABRT or
// crash signal another process sent with that process's id. Call first in
// main, before any library installs signal handlers of its own (they then
// pass on what they do not handle); later calls do nothing. The levels
// GLib makes fatal (G_DEBUG) are read here, once: a level made fatal later
// still ends the program, without the line.
void say_why_on_abort();

// From now on, SIGTERM (a session that ends, `kill`), SIGINT (Ctrl-C) and
// SIGHUP (a closed terminal) ask the program to end in order rather than end
// it where it stands: one that comes before run() makes run() end at once
// without the setup hook; one that comes while it runs ends its loop as
// quit() does, and the exit hook runs. Either way run() returns status 0,
// and a fatal GLib error after the request (a helper process of WebKit
// killed by the same signal) finishes the exit rather than aborting. Call
// early in main, after say_why_on_abort(); run() calls it too; later calls
// do nothing.
void take_end_requests();

// Runs the application; returns the process exit status. A second instance
// returns 0 at once after reaching the first. Setup failure: returns after
// writing nothing, with the hook's error in `setup_error`. A failure to
// start (invalid identifier, no display, session bus refusing the name) is
// in `start_error`. The loop ends on quit() or when the last window closes.
// Main thread only (the thread that calls it becomes the main thread).
struct RunResult {
    int status = 0;
    std::optional<std::string> setup_error;
    std::optional<std::string> start_error;
};
RunResult run(AppConfig config);
// Ends the main loop (tests and the window-close path).
void quit();

// The local page address of `path`: "quelt://localhost/" + path.
std::string local_url(std::string_view path);

// Windows by label. A window is shown when created and starts loading
// `url` at once. Operations on a label that does not exist fail with
// "no window labelled `{label}`"; from a worker while no loop runs, with
// "the application is not running".
core::Expected<void> create_window(const WindowSpec& spec);
bool window_exists(const std::string& label);
core::Expected<void> window_show(const std::string& label);
core::Expected<void> window_unminimize(const std::string& label);
core::Expected<void> window_focus(const std::string& label);
// Brings the window forward: show, unminimize, focus, each asked for even
// when an earlier one failed; nothing without the window. Posted: returns at
// once.
void window_bring_forward(const std::string& label);

// True while this thread is inside WebKit's script-message signal. The
// dispatcher never runs there (calls are posted); checks and tests ask.
bool in_script_message();
core::Expected<void> window_close(const std::string& label);
core::Expected<void> window_navigate(const std::string& label, const std::string& url);
core::Expected<void> window_reload(const std::string& label);
// Ends the window's web process, so that a page whose script never yields
// cannot keep the next navigation from happening. The view stays usable: the
// next navigation starts a fresh process.
core::Expected<void> window_end_page(const std::string& label);
core::Expected<bool> window_is_visible(const std::string& label);
core::Expected<bool> window_is_minimized(const std::string& label);
core::Expected<bool> window_is_focused(const std::string& label);
core::Expected<std::string> window_url(const std::string& label);
// Asks the window to draw attention (urgency hint); the hint is cleared when
// the window next becomes the active one.
core::Expected<void> window_request_attention(const std::string& label);
// Evaluates `script` in the top frame; `done` runs on the main thread with
// the result as JSON text ("null" for undefined), or the error (a thrown
// exception's text).
core::Expected<void> window_eval(const std::string& label, const std::string& script,
                                 std::function<void(core::Expected<std::string>)> done);

// Sends `event` with `payload` to every listener of that name in every
// window's page (top frame; only documents whose listen passed the access
// check receive it). Events arrive in the order emitted, and in order with
// the answers the emitting thread gives; an answer given on another thread
// does not wait for them, and no event emitted after an answer was given
// reaches the page before it. Events waiting for a page go over in batches,
// one script evaluation for all that wait, the next once the page ran it.
void emit(const std::string& event, const core::OrderedJson& payload);

// Native choosers. Callable from a worker thread only (never the main
// thread); they return when the dialog closes. nullopt = cancelled, also
// when called on the main thread or when the loop ends meanwhile.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without dots
};
std::optional<std::string> pick_folder(const std::string& title);
std::optional<std::string> pick_file(const std::string& title, const std::vector<FileFilter>& filters);

// Opens `url` with the desktop's default handler. Error: the system's text.
core::Expected<void> open_url(const std::string& url);

}  // namespace shell
