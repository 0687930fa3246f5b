/*
 * Runs functions posted from any thread on one GLib main context, in posting order. post appends
 * under a mutex and attaches a single idle source when none is pending. drain runs from that
 * source and swaps out the whole queue to run it outside the lock, so posts made meanwhile wait
 * for a new source. close refuses further posts, discards what waits and destroys the pending
 * source. Posts made before open are dropped.
 */
#include "shell/main_queue.h"

#include "shell/main_thread.h"

namespace shell::detail {

// nullptr selects the default context, which stays referenced for the queue's lifetime.
MainQueue::MainQueue(GMainContext* context) : m_context(context ? context : g_main_context_default()) {
    g_main_context_ref(m_context);
}

MainQueue::~MainQueue() {
    close();
    g_main_context_unref(m_context);
}

void MainQueue::post(std::function<void()> fn) {
    {
        std::lock_guard lock(m_mutex);
        if (m_open) {
            m_queue.push_back(std::move(fn));
            if (!m_source) {
                m_source = g_idle_source_new();
                // Answers to the page must not wait behind redraws.
                g_source_set_priority(m_source, G_PRIORITY_DEFAULT);
                g_source_set_callback(m_source, &MainQueue::drain_cb, this, nullptr);
                g_source_attach(m_source, m_context);
            }
            return;
        }
    }
    // Closed: `fn` dies here, outside the lock (its captures may post).
}

gboolean MainQueue::drain_cb(gpointer self) {
    static_cast<MainQueue*>(self)->drain();
    // The source is one-shot. drain cleared m_source, so the next post attaches a fresh one.
    return G_SOURCE_REMOVE;
}

void MainQueue::drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(m_mutex);
        batch.swap(m_queue);
        if (m_source) {
            g_source_unref(m_source);
            m_source = nullptr;
        }
    }
    for (auto& fn : batch) {
        fn();
        fn = nullptr;  // release captures in order, before the next runs
    }
}

void MainQueue::open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
}

void MainQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
        dropped.swap(m_queue);
        if (m_source) {
            g_source_destroy(m_source);
            g_source_unref(m_source);
            m_source = nullptr;
        }
    }
    // Destroyed outside the lock, since their captures may post.
    dropped.clear();
}

bool MainQueue::is_open() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

MainQueue& main_queue() {
    // Never destroyed: workers may post while the process exits.
    static MainQueue* queue = new MainQueue();
    return *queue;
}

}  // namespace shell::detail

namespace shell {

void post(std::function<void()> fn) { detail::main_queue().post(std::move(fn)); }

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace shell
