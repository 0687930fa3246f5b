#include "core/runtime.h"

#include "core/text.h"

#include <cstdlib>
#include <deque>
#include <system_error>

#include <fmt/format.h>

#include <pthread.h>

namespace core {

namespace {

thread_local bool t_on_pool = false;
std::atomic<bool> s_refuse_new_threads{false};

std::string no_thread(const std::system_error& e) {
    return fmt::format("no thread could be started for it ({})", os_error(e.code().value()));
}

void refuse_if_told() {
    if (s_refuse_new_threads) throw std::system_error(EAGAIN, std::generic_category());
}

void name_thread(const std::string& name) {
    std::string short_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
}

// The allocator gives a thread its arena on the thread's first allocation
// (a few system calls and page faults): made before the thread waits for
// work, so that the first task it takes, usually one someone waits for,
// does not pay for it.
void make_allocator_arena() {
    void* volatile block = std::malloc(1);
    std::free(block);
}

// Threads grow on demand up to a cap; idle ones retire after a while, so a
// burst of file work does not leave threads behind. The last one stays, so
// that the next task, which someone usually waits for, never waits for a
// thread to be made (on a busy machine a new thread also waits its turn
// longer than one that wakes).
class BlockingPool {
public:
    // Fails only when no thread of the pool exists and none can be made:
    // `fn` is then dropped unrun. With threads that are busy, it waits for
    // one of them.
    Expected<void> submit(std::function<void()> fn) {
        std::unique_lock lock(m_mutex);
        m_queue.push_back(std::move(fn));
        // An idle thread counts as idle until it wakes and takes a task:
        // tasks given in a row may only rely on as many as are waiting.
        if (m_idle >= m_queue.size()) {
            lock.unlock();
            m_cv.notify_one();
            return ok();
        }
        if (m_threads < kMaxThreads) {
            ++m_threads;
            try {
                refuse_if_told();
                std::thread([this] { worker(); }).detach();
            } catch (const std::system_error& e) {
                --m_threads;
                if (m_threads == 0) {
                    // Nobody would ever take it; it is the last one queued,
                    // as the lock was held all along.
                    std::function<void()> dropped = std::move(m_queue.back());
                    m_queue.pop_back();
                    lock.unlock();
                    return fail(no_thread(e));
                }
            }
        }
        return ok();
    }
    size_t threads() {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    static constexpr size_t kMaxThreads = 512;

    void worker() {
        SignalStack signal_stack;
        name_thread("blocking");
        t_on_pool = true;
        make_allocator_arena();
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_queue.empty()) {
                ++m_idle;
                bool got = m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return !m_queue.empty(); });
                --m_idle;
                if (!got && m_threads > 1) {
                    --m_threads;
                    return;
                }
                if (!got) continue;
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
    size_t m_idle = 0;
};

BlockingPool& pool() {
    // Never destroyed: detached workers may outlive static destruction.
    static auto* p = new BlockingPool;
    return *p;
}

}  // namespace

Expected<void> spawn(std::string name, std::function<void()> fn) {
    try {
        refuse_if_told();
        std::thread([name = std::move(name), fn = std::move(fn)] {
            SignalStack signal_stack;
            name_thread(name);
            fn();
        }).detach();
    } catch (const std::system_error& e) {
        return fail(no_thread(e));
    }
    return ok();
}

Expected<std::jthread> spawn_joinable(std::string name, std::function<void(std::stop_token)> fn) {
    try {
        refuse_if_told();
        return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token st) {
            SignalStack signal_stack;
            name_thread(name);
            fn(st);
        });
    } catch (const std::system_error& e) {
        return fail(no_thread(e));
    }
}

Expected<void> blocking_detached(std::function<void()> fn) { return pool().submit(std::move(fn)); }

void refuse_new_threads_for_tests(bool refuse) { s_refuse_new_threads = refuse; }

size_t blocking_pool_threads() { return pool().threads(); }

bool on_blocking_pool() { return t_on_pool; }

// Shared with the tasks, which may begin after the group is gone.
struct HelperGroup::State {
    std::mutex mutex;
    std::condition_variable ended;
    size_t running = 0;
    bool closed = false;
};

HelperGroup::HelperGroup() : m_state(std::make_shared<State>()) {}

Expected<void> HelperGroup::add(std::function<void()> fn) {
    return pool().submit([state = m_state, fn = std::move(fn)] {
        {
            std::lock_guard lock(state->mutex);
            if (state->closed) return;
            ++state->running;
        }
        fn();
        std::lock_guard lock(state->mutex);
        if (--state->running == 0) state->ended.notify_all();
    });
}

void HelperGroup::join() {
    std::unique_lock lock(m_state->mutex);
    m_state->closed = true;
    m_state->ended.wait(lock, [&] { return m_state->running == 0; });
}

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
