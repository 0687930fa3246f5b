#pragma once
// A discrete-event clock and a recording window for the connect task and the
// watchdog. Every wait jumps fake time to the next scheduled event or to its
// deadline, whichever comes first, and runs the event on the waiting thread,
// so a scenario of minutes runs instantly and in a fixed order.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/window_port.h"
#include "core/clock.h"

namespace window_test {

using namespace std::chrono_literals;

class SimClock final : public core::Clock {
public:
    SimClock() : m_base(std::chrono::steady_clock::now()) {}

    Time now() const override {
        std::lock_guard lock(m_mutex);
        return m_base + m_offset;
    }
    WallTime wall_now() const override { return std::chrono::system_clock::time_point{} + elapsed(); }
    Duration elapsed() const {
        std::lock_guard lock(m_mutex);
        return m_offset;
    }

    // Runs `fn` when fake time reaches `at` (counted from the start).
    void at(Duration at, std::function<void()> fn) {
        std::lock_guard lock(m_mutex);
        m_events.emplace(at, std::move(fn));
    }
    void after(Duration d, std::function<void()> fn) { at(elapsed() + d, std::move(fn)); }

    bool wait_until(std::condition_variable_any&, std::unique_lock<std::mutex>&, Time deadline, std::stop_token stop,
                    const std::function<bool()>& done) override {
        for (;;) {
            if (done()) return true;
            if (stop.stop_requested()) return false;
            std::function<void()> event;
            {
                std::lock_guard lock(m_mutex);
                const Duration limit = deadline - m_base;
                auto next = m_events.begin();
                if (next != m_events.end() && (deadline == Time::max() || next->first <= limit)) {
                    m_offset = std::max(m_offset, next->first);
                    event = std::move(next->second);
                    m_events.erase(next);
                } else if (deadline == Time::max()) {
                    return false;  // nothing will ever happen
                } else {
                    m_offset = std::max(m_offset, limit);
                }
            }
            if (event) event();
        }
    }

private:
    mutable std::mutex m_mutex;
    Time m_base;
    Duration m_offset{};
    std::multimap<Duration, std::function<void()>> m_events;
};

inline double seconds(core::Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

// Window "main" as the watchdog and the connect task see it; every
// navigation is recorded with the fake time it happened at.
class FakeWindow final : public app::MainWindowPort {
public:
    explicit FakeWindow(SimClock& clock) : m_clock(clock) {}

    struct Navigation {
        double at;  // seconds of fake time
        std::string url;
    };

    bool present = true;
    bool visible = true, minimized = false, focused = true;
    bool questions_fail = false;
    bool eval_fails = false;
    bool url_fails = false;
    std::string address = "quelt://localhost/index.html";
    // How the page answers an evaluation: after this long, or never.
    std::optional<core::Clock::Duration> eval_answer_after;
    std::vector<Navigation> navigations;
    std::vector<double> evals;  // when each evaluation was asked for

    bool exists() override { return present; }
    core::Expected<bool> is_visible() override { return question(visible); }
    core::Expected<bool> is_minimized() override { return question(minimized); }
    core::Expected<bool> is_focused() override { return question(focused); }
    core::Expected<void> navigate(const std::string& url) override {
        navigations.push_back({seconds(m_clock.elapsed()), url});
        address = url;
        return core::ok();
    }
    core::Expected<std::string> url() override {
        if (url_fails) return core::fail("no address");
        return address;
    }
    core::Expected<void> eval(const std::string& script,
                              std::function<void(core::Expected<std::string>)> done) override {
        if (eval_fails) return core::fail("the page cannot run scripts");
        evals.push_back(seconds(m_clock.elapsed()));
        last_script = script;
        if (eval_answer_after) m_clock.after(*eval_answer_after, [done] { done(std::string("1")); });
        return core::ok();
    }
    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        for (const auto& n : navigations) out.push_back(n.url);
        return out;
    }
    std::string last_script;

private:
    core::Expected<bool> question(bool answer) const {
        if (questions_fail) return core::fail("no window system");
        return answer;
    }
    SimClock& m_clock;
};

// The local page address as the tests spell it.
inline std::string asset(std::string_view path) { return "quelt://localhost/" + std::string(path); }

}  // namespace window_test
