#pragma once
// The asynchronous runtime: named tasks, the blocking pool and groups of
// helpers borrowed from it, one-shot channels and stop signals. Each thread
// started here has a signal stack of its own (core::SignalStack).
//
// THREAD-SAFETY: every function here may be called from any thread.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/clock.h"
#include "core/expected.h"
#include "core/threads.h"

namespace core {

// Starts a detached task on a thread of its own, named `name` (first 15
// bytes). The task lives until `fn` returns; nobody joins it. Fails, with
// `fn` dropped unrun, when the system gives no thread; the text says why.
Expected<void> spawn(std::string name, std::function<void()> fn);
// Same, but joinable and stoppable: the jthread requests stop and joins when
// destroyed.
Expected<std::jthread> spawn_joinable(std::string name, std::function<void(std::stop_token)> fn);

// Runs `fn` on the blocking pool (threads grow on demand, idle ones retire
// but the last). Fails, with `fn` dropped unrun, only when the pool has no
// thread and the system gives it none; the text says why.
Expected<void> blocking_detached(std::function<void()> fn);

// Tests: every later attempt to start a thread here (the pool's, or a
// task's) fails as on a system out of threads (true), or succeeds again
// (false).
void refuse_new_threads_for_tests(bool refuse);

template <class F>
auto blocking(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    // Dropped unrun, the task breaks its promise: get() throws.
    (void)blocking_detached([task] { (*task)(); });
    return fut;
}

// True on a thread of the blocking pool.
bool on_blocking_pool();

// Helpers borrowed from the blocking pool for the length of a scope, for work
// that goes faster with them but never waits for one to begin. Each `add`
// hands a task to the pool; `join` (also at the group's end) drops the tasks
// not yet begun and waits for those running, which their owner must have
// told to end.
class HelperGroup {
public:
    HelperGroup();
    ~HelperGroup() { join(); }
    HelperGroup(const HelperGroup&) = delete;
    HelperGroup& operator=(const HelperGroup&) = delete;

    // Fails, with `fn` dropped unrun, only when the pool has no thread and
    // the system gives it none; the text says why.
    Expected<void> add(std::function<void()> fn);
    void join();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Runs `fn` on a thread of the blocking pool and waits for it: on the
// caller's own thread when that is one of the pool's (handing it to another
// would only add a wake-up, and with every thread of the pool waiting so,
// nothing would run it), otherwise on another. Its value; or, when it threw,
// the error `explain(what)` gives, with `what` the exception's text (nullptr
// for something that is not a standard exception). Blocks: never on the
// main thread.
template <class F>
auto run_on_pool(F&& fn, std::string (*explain)(const char* what) = nullptr)
    -> Expected<std::invoke_result_t<std::decay_t<F>>> {
    QUELT_ASSERT_MAY_BLOCK();
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto why = [explain](const char* what) {
        if (explain) return explain(what);
        return std::string(what ? what : "the blocking task failed");
    };
    try {
        if (on_blocking_pool()) {
            if constexpr (std::is_void_v<R>) {
                std::invoke(fn);
                return ok();
            } else {
                return std::invoke(fn);
            }
        }
        auto future = blocking(std::forward<F>(fn));
        if constexpr (std::is_void_v<R>) {
            future.get();
            return ok();
        } else {
            return future.get();
        }
    } catch (const std::exception& e) {
        return fail(why(e.what()));
    } catch (...) {
        return fail(why(nullptr));
    }
}

// Threads of the blocking pool right now (for tests of leaks).
size_t blocking_pool_threads();

enum class WaitStatus { Value, Closed, TimedOut, Stopped };

// A channel that carries one value from a sender to a receiver. Both ends
// hold the shared state; either may close it.
template <class T>
class OneShot {
public:
    static std::shared_ptr<OneShot> make() { return std::make_shared<OneShot>(); }

    // False when a value was already sent or the channel is closed.
    bool send(T value) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed || m_value) return false;
            m_value.emplace(std::move(value));
        }
        m_cv.notify_all();
        return true;
    }
    // The receiver is gone or the sender gave up: waiters see Closed.
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_cv.notify_all();
    }
    bool closed() const {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

    // Waits for the value until `deadline` (by `clock`) or `stop`.
    // On Value, `out` holds it (the value is taken out of the channel).
    WaitStatus wait_until(std::optional<T>& out, Clock::Time deadline, Clock& clock = real_clock(),
                          std::stop_token stop = {}) {
        std::unique_lock lock(m_mutex);
        clock.wait_until(m_cv, lock, deadline, stop, [&] { return m_value.has_value() || m_closed; });
        if (m_value) {
            out = std::move(m_value);
            m_value.reset();
            m_closed = true;
            return WaitStatus::Value;
        }
        if (m_closed) return WaitStatus::Closed;
        if (stop.stop_requested()) return WaitStatus::Stopped;
        return WaitStatus::TimedOut;
    }
    WaitStatus wait(std::optional<T>& out, std::stop_token stop = {}) {
        return wait_until(out, Clock::Time::max(), real_clock(), stop);
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable_any m_cv;
    std::optional<T> m_value;
    bool m_closed = false;
};

// A stop request for one running call. A signal given while nobody waits is
// kept (one at most) and consumed by the next wait.
class StopSignal {
public:
    void notify();
    // True when a signal arrived (and consumes it), false on deadline/stop.
    bool wait_until(Clock::Time deadline, Clock& clock = real_clock(), std::stop_token stop = {});
    // Consumes a stored signal without waiting.
    bool try_take();
    // Calls `fn` (on the notifying thread) at the next notify, or at once
    // when a signal is stored, which the call then consumes. Lets a waiter
    // that blocks on something else (a process, a socket) be woken. Returns
    // an id for remove_listener.
    uint64_t add_listener(std::function<void()> fn);
    void remove_listener(uint64_t id);

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    bool m_stored = false;
    int m_waiters = 0;
    uint64_t m_next_id = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> m_listeners;
};

}  // namespace core
