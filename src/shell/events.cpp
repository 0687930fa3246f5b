// Events to the pages. A fast producer (a tool printing megabytes, one event
// per read) must not bury the page's calls: events wait in a queue per
// window and go over in batches, one script evaluation for all that wait,
// the next batch once the page has run the last. Each event still reaches
// the page's listeners as one event.
//
// An answer to the page's calls queues behind the events its own thread
// emitted before it that still wait for that window, so that what one thread
// emits and answers arrives in the order it did so; other threads' events do
// not hold it up.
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

// Emitted and not yet handed to the windows; any thread.
std::mutex s_mutex;
std::vector<std::pair<std::shared_ptr<const std::string>, std::thread::id>> s_pending;
bool s_flush_posted = false;

void drain(Window& w);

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
            auto reply = std::move(w.outbox.front().reply);
            w.outbox.pop_front();
            reply();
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
        script += "})(window.__queltRelayEmit)";
        w.evaluating = true;
        webkit_web_view_evaluate_javascript(w.view, script.data(), gssize(script.size()), BRIDGE_WORLD, nullptr,
                                            nullptr, on_batch_done, new BatchToken{w.label, w.view});
        // Answers queued after this batch go out at once: the page receives
        // them after it, in the order sent.
    }
}

// Main thread: hands what was emitted to every window.
void flush() {
    std::vector<std::pair<std::shared_ptr<const std::string>, std::thread::id>> events;
    {
        std::lock_guard lock(s_mutex);
        events.swap(s_pending);
        s_flush_posted = false;
    }
    if (events.empty()) return;
    std::vector<Window*> windows = all_windows();
    for (Window* w : windows)
        for (const auto& [event, from] : events) w->outbox.push_back({event, nullptr, from});
    for (Window* w : windows) drain(*w);
}

}  // namespace

void answer_after_events(const std::string& label, std::thread::id from, std::function<void()> send) {
    Window* w = find_window(label);
    if (w) {
        for (auto it = w->outbox.rbegin(); it != w->outbox.rend(); ++it) {
            if (it->event && it->from == from) {
                w->outbox.insert(it.base(), {nullptr, std::move(send), from});
                return;
            }
        }
    }
    send();
}

void reset_events() {
    std::lock_guard lock(s_mutex);
    s_pending.clear();
    s_flush_posted = false;
}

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
    bool post_flush = false;
    {
        std::lock_guard lock(detail::s_mutex);
        detail::s_pending.emplace_back(std::move(call), std::this_thread::get_id());
        if (!detail::s_flush_posted) post_flush = detail::s_flush_posted = true;
    }
    if (main)
        detail::flush();
    else if (post_flush)
        post(detail::flush);
}

}  // namespace shell
