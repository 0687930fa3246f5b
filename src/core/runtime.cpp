#include "core/runtime.h"

#include <deque>

#include <pthread.h>

namespace core {

namespace {

void name_thread(const std::string& name) {
    std::string short_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
}

thread_local bool t_pool_worker = false;

// Threads grow on demand up to a cap; idle ones retire after a while, so a
// burst of file work does not leave threads behind. Each piece of work
// takes an idle thread for itself (or starts one) as it comes in: work that
// blocks for long never leaves a later piece waiting behind it.
class BlockingPool {
public:
    void submit(std::function<void()> fn) {
        std::unique_lock lock(m_mutex);
        m_queue.push_back(std::move(fn));
        if (m_idle > 0) {
            --m_idle;
            ++m_wakeups;
            lock.unlock();
            m_cv.notify_one();
            return;
        }
        if (m_threads < kMaxThreads) {
            ++m_threads;
            std::thread([this] { worker(); }).detach();
        }
    }
    size_t threads() {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    static constexpr size_t kMaxThreads = 512;

    void worker() {
        name_thread("blocking");
        t_pool_worker = true;
        std::unique_lock lock(m_mutex);
        for (;;) {
            while (m_queue.empty()) {
                ++m_idle;
                if (!m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_wakeups > 0; })) {
                    --m_idle;  // nobody took this thread
                    --m_threads;
                    return;
                }
                --m_wakeups;  // the submit took this thread off the idle count
            }
            auto fn = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            fn();
            fn = nullptr;
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
    size_t m_threads = 0;
    size_t m_idle = 0;     // waiting threads no submit has taken yet
    size_t m_wakeups = 0;  // waiting threads taken, not yet awake
};

BlockingPool& pool() {
    // Never destroyed: detached workers may outlive static destruction.
    static auto* p = new BlockingPool;
    return *p;
}

}  // namespace

void spawn(std::string name, std::function<void()> fn) {
    std::thread([name = std::move(name), fn = std::move(fn)] {
        name_thread(name);
        fn();
    }).detach();
}

std::jthread spawn_joinable(std::string name, std::function<void(std::stop_token)> fn) {
    return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token st) {
        name_thread(name);
        fn(st);
    });
}

void blocking_detached(std::function<void()> fn) { pool().submit(std::move(fn)); }

bool on_blocking_pool() { return t_pool_worker; }

size_t blocking_pool_threads() { return pool().threads(); }

void StopSignal::notify() {
    std::function<void()> listener;
    {
        std::lock_guard lock(m_mutex);
        if (!m_listeners.empty()) {
            listener = m_listeners.front().second;
        } else {
            // Kept for the next wait when nobody waits; otherwise taken by
            // the first waiter that wakes.
            m_stored = true;
        }
    }
    if (listener) {
        listener();
        return;
    }
    m_cv.notify_all();
}

bool StopSignal::wait_until(Clock::Time deadline, Clock& clock, std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    ++m_waiters;
    bool got = clock.wait_until(m_cv, lock, deadline, stop, [&] { return m_stored; });
    --m_waiters;
    if (got) m_stored = false;
    return got;
}

bool StopSignal::try_take() {
    std::lock_guard lock(m_mutex);
    bool was = m_stored;
    m_stored = false;
    return was;
}

uint64_t StopSignal::add_listener(std::function<void()> fn) {
    bool fire;
    uint64_t id;
    {
        std::lock_guard lock(m_mutex);
        id = m_next_id++;
        fire = m_stored;
        m_stored = false;
        if (!fire) m_listeners.emplace_back(id, fn);
    }
    if (fire) fn();
    return id;
}

void StopSignal::remove_listener(uint64_t id) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_listeners, [id](auto& p) { return p.first == id; });
}

}  // namespace core
