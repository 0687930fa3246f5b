#pragma once
// The queue behind shell::post: functions handed over by any thread run in
// order on the thread that iterates the queue's GMainContext. One idle
// source drains a whole burst, so a thousand posts cost one wake-up.
//
// THREAD-SAFETY: every member may be called from any thread.
#include <deque>
#include <functional>
#include <mutex>

#include <glib.h>

namespace shell::detail {

class MainQueue {
public:
    // `context` nullptr: the default main context (GTK's).
    explicit MainQueue(GMainContext* context = nullptr);
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Queues `fn`. Closed queue: `fn` is destroyed unrun, on this thread.
    void post(std::function<void()> fn);
    // Accepts work again (a new run of the loop).
    void open();
    // Refuses new work and destroys what is queued, unrun.
    void close();
    bool is_open() const;

private:
    static gboolean drain_cb(gpointer self);
    void drain();

    GMainContext* m_context;
    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    GSource* m_source = nullptr;  // the scheduled drain, if any
    bool m_open = true;
};

// The queue of the default main context, used by shell::post.
MainQueue& main_queue();

}  // namespace shell::detail
