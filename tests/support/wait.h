#pragma once
// Waiting in tests: on a condition with a deadline, and on work that a test
// runs on a thread of its own. The limits are generous: they cost nothing
// when things go well and only bound a failure. A sanitizer build among real
// browsers, builds and windows at a load of 80 on 8 cores took a whole minute
// for what needs two seconds when idle, so a wait that runs out can only mean
// a hang.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

namespace testing_support {

inline constexpr std::chrono::minutes kWaitLimit{5};

// Polls `cond` (every millisecond) until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWaitLimit);

// Work on a thread of its own, in place of std::async (whose future waits in
// its destructor for work that may never end once an ASSERT has left the
// test early). The destructor runs `release`, which lets go whatever the work
// may be waiting for (a gate of the test, a stop signal, fake time), again
// and again until the work ends, as work may wait more than once; if it
// still has not ended after kWaitLimit, the test program stops with a
// message instead of hanging.
template <class T>
class Background {
public:
    explicit Background(std::function<T()> work, std::function<void()> release = {})
        : m_state(std::make_shared<State>()), m_release(std::move(release)) {
        m_thread = std::thread([state = m_state, work = std::move(work)] {
            try {
                if constexpr (std::is_void_v<T>) {
                    work();
                    state->value.emplace(true);
                } else {
                    state->value.emplace(work());
                }
            } catch (...) {
                state->error = std::current_exception();
            }
            {
                std::lock_guard lock(state->mutex);
                state->done = true;
            }
            state->cv.notify_all();
        });
    }
    Background(Background&&) noexcept = default;
    Background& operator=(Background&&) = delete;
    ~Background() {
        if (!m_thread.joinable()) return;
        const auto until = std::chrono::steady_clock::now() + kWaitLimit;
        while (!ready()) {
            if (m_release) m_release();
            if (wait(std::chrono::milliseconds(100))) break;
            if (std::chrono::steady_clock::now() >= until) {
                std::fprintf(stderr, "a test's background work did not end within %lld s of its release; stopping\n",
                             static_cast<long long>(std::chrono::seconds(kWaitLimit).count()));
                std::abort();
            }
        }
        m_thread.join();
    }

    bool ready() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->done;
    }
    // Whether the work ended within `limit`.
    bool wait(std::chrono::milliseconds limit = kWaitLimit) const {
        std::unique_lock lock(m_state->mutex);
        return m_state->cv.wait_for(lock, limit, [&] { return m_state->done; });
    }
    // The result (once); throws when the work has not ended within `limit`,
    // which fails the test and runs its guards.
    T get(std::chrono::milliseconds limit = kWaitLimit) {
        if (!wait(limit))
            throw std::runtime_error("background work did not end within " + std::to_string(limit.count()) + " ms");
        if (m_state->error) std::rethrow_exception(m_state->error);
        if constexpr (!std::is_void_v<T>) return std::move(*m_state->value);
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
    };
    std::shared_ptr<State> m_state;
    std::function<void()> m_release;
    std::thread m_thread;
};

// Holds the threads that pass it until the test opens it. Open it from a
// guard too, so that nothing stays held once the test has ended early.
class Gate {
public:
    // Blocks while the gate is shut.
    void pass() {
        std::unique_lock lock(m_mutex);
        ++m_held;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_open; });
        --m_held;
    }
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    // Whether `count` threads are held within `limit`.
    bool await_held(size_t count = 1, std::chrono::milliseconds limit = kWaitLimit) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_held >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_held = 0;
    bool m_open = false;
};

// A guard that runs `fn` on every way out of a scope.
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F fn) : m_fn(std::move(fn)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { m_fn(); }

private:
    F m_fn;
};

}  // namespace testing_support
