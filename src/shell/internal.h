#pragma once
// State shared by the shell's own files. Everything here belongs to the
// main thread unless it says otherwise.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/expected.h"
#include "shell/main_thread.h"
#include "shell/shell.h"

namespace shell::detail {

inline constexpr const char* NOT_RUNNING = "the application is not running";

// What waits to go to a window's page: an event (its call of the relay's
// emit function) or the answer to a call.
struct Outgoing {
    std::shared_ptr<const std::string> event;
    std::function<void()> reply;
    std::thread::id from;  // the thread that emitted or answered
    std::string document;  // an answer's: the relay's name of the calling document
};

// One labelled window and its web view.
struct Window {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string first_url;
    bool first_decision_pending = true;
    // Where the load that starts next goes: WebKit still reports the old
    // address when a page-initiated load starts, so the last navigation let
    // through names it.
    std::string provisional_url;
    // Web addresses the navigation hook let through while the frame was not
    // known, with their user gesture: the top frame's response asks again.
    std::map<std::string, bool> awaiting_response;
    // The current load failed: its Finished is not a page shown.
    bool load_failed = false;
    // Events and answers not yet handed to the page, and whether a batch of
    // events is being run there (events.cpp).
    std::deque<Outgoing> outbox;
    bool evaluating = false;
    // The relay's name of the document that sent the last call, and how
    // many answers that document was sent: a batch of events waits in the
    // page until it has had them.
    std::string document;
    uint64_t answers = 0;
    std::function<bool(const NavigationRequest&)> on_navigation;
    std::function<void(const NavigationRequest&)> on_new_window;
    std::function<void(PageLoad, const std::string&)> on_page_load;
};

// The running application; nullptr outside run().
struct Runtime {
    AppConfig config;
    std::thread::id thread = std::this_thread::get_id();  // the one that called run()
    GtkApplication* app = nullptr;
    bool setup_ran = false;
    bool exit_hook_ran = false;
    std::optional<std::string> setup_error;
};
Runtime* runtime();
// Any thread: true between the start of run() and the end of its loop.
bool is_running();

WebKitWebContext* web_context();

Window* find_window(const std::string& label);
std::vector<Window*> all_windows();
void destroy_all_windows();

// Bridge: one message from a window's relay.
void handle_bridge_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);

// Events: `answer` (to the page of window `label`, given on thread
// `answer.from`) goes out now, or after the events that thread emitted
// before it that still wait for that page. Main thread.
void answer_after_events(const std::string& label, Outgoing answer);
// The same for `send`, an answer to `document` given on this thread, any
// thread: off the main thread it waits in the events' queue, so that no
// event emitted after it goes out first. Dropped unsent when no loop runs.
void answer_in_order(const std::string& label, std::string document, std::function<void()> send);
// Forgets events emitted while no loop ran (a new run starts clean).
void reset_events();

// Local page scheme. The path the lookup gets for a request of `uri`
// (without the leading "/", still percent-encoded, no query), or nullopt
// when the address is not on the local host.
std::optional<std::string> local_request_path(std::string_view uri);
void register_local_scheme(WebKitWebContext* context, const std::string& scheme);
void set_local_scheme_name(const std::string& scheme);

// The request to end (end_request.cpp). Any thread and async-signal-safe:
// whether a signal asked the program to end; the descriptor that turns
// readable when one did (-1 before take_end_requests); emptying it.
bool end_requested();
int end_request_fd();
void clear_end_request_fd();

// Runs the exit hook unless it ran or runs already (on the main thread,
// after a setup that succeeded). Main thread.
void run_exit_hook_once();
// After the request to end, where the run can no longer go on (a fatal
// GLib error): on the main thread runs the exit hook and ends the process
// with status 0; another thread waits for the main thread to do so.
[[noreturn]] void finish_requested_end();

// Dialogs still open when the loop ends are answered "cancelled".
void cancel_open_dialogs();

// Runs `fn` (returning Expected<T>) on the main thread and waits for it;
// inline when already there. Fails when the loop is not running or ends
// before `fn` ran.
template <class F>
auto on_main(F&& fn) -> std::invoke_result_t<std::decay_t<F>> {
    if (on_main_thread()) return fn();
    if (!is_running()) return core::fail(NOT_RUNNING);
    auto fut = invoke(std::forward<F>(fn));
    try {
        return fut.get();
    } catch (const std::future_error&) {
        return core::fail(NOT_RUNNING);
    }
}

}  // namespace shell::detail
