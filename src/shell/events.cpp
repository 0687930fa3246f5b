// Events to the pages. A fast producer (a tool printing megabytes, one event
// per read) must not bury the page's calls: events wait in a queue per
// window and go over in batches, one script evaluation for all that wait,
// the next batch once the page has run the last. Each event still reaches
// the page's listeners as one event.
//
// An answer to the page's calls queues behind the events its own thread
// emitted before it that still wait for that window, so that what one thread
// emits and answers arrives in the order it did so; other threads' events do
// not hold it up. An answer given on another thread joins the events in one
// queue, so that no event emitted after it, on any thread, is sent first.
//
// WebKit may still run a batch of events before an answer sent ahead of it
// has reached the page. Each batch names how many answers its document was
// sent before it, and the relay holds the batch back until the page has had
// them (page_scripts.cpp).
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "shell/internal.h"
#include "shell/page_scripts.h"
#include "shell/protocol.h"

namespace shell {

namespace detail {

namespace {

// Bounds one evaluation, so that an answer behind it waits for little.
constexpr size_t BATCH_BYTES = 64 * 1024;

// Emitted events and answers given off the main thread, in that order, not
// yet handed to the windows; any thread.
struct Pending {
    Outgoing item;
    std::string label;  // an answer's window
};
std::mutex s_mutex;
std::vector<Pending> s_pending;
bool s_flush_posted = false;

void drain(Window& w);

// Sends an answer of window `w` (none: the window is gone).
void send_answer(Window* w, Outgoing& answer) {
    if (w && !answer.document.empty() && answer.document == w->document) ++w->answers;
    auto reply = std::move(answer.reply);
    reply();
}

// Identifies the view an evaluation went to: a window of the same label
// may have replaced it by the time the page is done.
struct BatchToken {
    std::string label;
    WebKitWebView* view;
};

void on_batch_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<BatchToken> token(static_cast<BatchToken*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);  // a page gone or replaced: its events went with it
    Window* w = find_window(token->label);
    if (!w || w->view != token->view) return;
    w->evaluating = false;
    drain(*w);
}

void drain(Window& w) {
    while (!w.outbox.empty()) {
        if (w.outbox.front().reply) {
            Outgoing answer = std::move(w.outbox.front());
            w.outbox.pop_front();
            send_answer(&w, answer);
            continue;
        }
        if (w.evaluating) return;
        std::string script = "(function(e){if(!e)return;";
        size_t taken = 0;
        while (!w.outbox.empty() && !w.outbox.front().reply &&
               (taken == 0 || script.size() + w.outbox.front().event->size() < BATCH_BYTES)) {
            script += *w.outbox.front().event;
            script += ';';
            w.outbox.pop_front();
            ++taken;
        }
        script += fmt::format("}})(window.__queltRelayEvents&&window.__queltRelayEvents({},{}))",
                              to_json_text(core::OrderedJson(w.document)), w.answers);
        w.evaluating = true;
        webkit_web_view_evaluate_javascript(w.view, script.data(), gssize(script.size()), BRIDGE_WORLD, nullptr,
                                            nullptr, on_batch_done, new BatchToken{w.label, w.view});
        // Answers queued after this batch go out at once: the page receives
        // them after it, in the order sent.
    }
}

// Main thread: hands what was emitted to every window, and each answer to
// its window's queue at the point it was given.
void flush() {
    std::vector<Pending> pending;
    {
        std::lock_guard lock(s_mutex);
        pending.swap(s_pending);
        s_flush_posted = false;
    }
    if (pending.empty()) return;
    std::vector<Window*> windows = all_windows();
    for (Pending& p : pending) {
        if (p.item.event)
            for (Window* w : windows) w->outbox.push_back(p.item);
        else
            answer_after_events(p.label, std::move(p.item));
    }
    for (Window* w : windows) drain(*w);
}

// Drops what waits, as the ended loop drops its posts: answers are released
// unsent. Any thread.
void drop_pending() {
    std::vector<Pending> dropped;
    std::lock_guard lock(s_mutex);
    dropped.swap(s_pending);
    s_flush_posted = false;
}

// A flush that the ended loop destroys unrun takes what waits with it.
struct FlushTicket {
    bool ran = false;
    ~FlushTicket() {
        if (!ran) drop_pending();
    }
};

void post_flush() {
    post([ticket = std::make_shared<FlushTicket>()] {
        ticket->ran = true;
        flush();
    });
}

// Queues `item` (any thread); true when a flush must be posted.
bool queue(Pending item) {
    std::lock_guard lock(s_mutex);
    s_pending.push_back(std::move(item));
    if (s_flush_posted) return false;
    s_flush_posted = true;
    return true;
}

}  // namespace

void answer_after_events(const std::string& label, Outgoing answer) {
    Window* w = find_window(label);
    if (w) {
        for (auto it = w->outbox.rbegin(); it != w->outbox.rend(); ++it) {
            if (it->event && it->from == answer.from) {
                w->outbox.insert(it.base(), std::move(answer));
                return;
            }
        }
    }
    send_answer(w, answer);
}

void answer_in_order(const std::string& label, std::string document, std::function<void()> send) {
    Outgoing answer{nullptr, std::move(send), std::this_thread::get_id(), std::move(document)};
    if (on_main_thread()) return answer_after_events(label, std::move(answer));
    if (!is_running()) return;  // no loop to send it: dropped, as a post would be
    if (queue({std::move(answer), label})) post_flush();
}

void reset_events() { drop_pending(); }

}  // namespace detail

void emit(const std::string& event, const core::OrderedJson& payload) {
    // No loop, no page to hear it (and nothing would ever drain the queue).
    const bool main = on_main_thread();
    if (!main && !detail::is_running()) return;
    core::OrderedJson message = core::OrderedJson::object();
    message["event"] = event;
    message["payload"] = payload;
    auto call = std::make_shared<const std::string>(
        fmt::format("e({},{})", detail::to_json_text(core::OrderedJson(event)),
                    detail::to_json_text(core::OrderedJson(detail::to_json_text(message)))));
    const bool post_flush = detail::queue({{std::move(call), nullptr, std::this_thread::get_id(), {}}, {}});
    if (main)
        detail::flush();
    else if (post_flush)
        detail::post_flush();
}

}  // namespace shell
