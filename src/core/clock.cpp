#include "core/clock.h"

#include <algorithm>
#include <thread>

namespace core {

namespace {

class RealClock final : public Clock {
public:
    Time now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Time deadline,
                    std::stop_token stop, const std::function<bool()>& done) override {
        if (deadline == Time::max()) return cv.wait(lock, stop, done);
        return cv.wait_until(lock, stop, deadline, done);
    }
};

}  // namespace

Clock& real_clock() {
    static RealClock clock;
    return clock;
}

bool Clock::sleep_for(Duration d, std::stop_token stop) {
    Time now_ = now();
    Time deadline = d >= Time::max() - now_ ? Time::max() : now_ + d;
    return sleep_until(deadline, stop);
}

bool Clock::sleep_until(Time deadline, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    wait_until(cv, lock, deadline, stop, [&] { return now() >= deadline; });
    return !stop.stop_requested();
}

ManualClock::ManualClock()
    : m_base(std::chrono::steady_clock::now()), m_wall_base(std::chrono::system_clock::now()) {}

Clock::Time ManualClock::now() const {
    std::lock_guard lock(m_mutex);
    return m_base + m_offset;
}

Clock::WallTime ManualClock::wall_now() const {
    std::lock_guard lock(m_mutex);
    return m_wall_base + std::chrono::duration_cast<std::chrono::system_clock::duration>(m_offset);
}

bool ManualClock::wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Time deadline,
                             std::stop_token stop, const std::function<bool()>& done) {
    // Fake time cannot wake a condition variable, so re-check in short
    // real-time slices; a notify still wakes the wait at once.
    const auto self = std::this_thread::get_id();
    {
        std::lock_guard l(m_mutex);
        m_waiting.push_back(self);
    }
    while (!done()) {
        if (stop.stop_requested() || now() >= deadline) break;
        cv.wait_for(lock, stop, std::chrono::milliseconds(1), done);
    }
    {
        std::lock_guard l(m_mutex);
        m_waiting.erase(std::find(m_waiting.begin(), m_waiting.end(), self));
    }
    return done();
}

bool ManualClock::is_waiting(std::thread::id thread) const {
    std::lock_guard lock(m_mutex);
    return std::find(m_waiting.begin(), m_waiting.end(), thread) != m_waiting.end();
}

void ManualClock::advance(Duration d) {
    std::lock_guard lock(m_mutex);
    m_offset += d;
}

bool ManualClock::advance_until(const std::function<bool()>& cond, Duration limit, Duration step) {
    // Waiters re-check the time every millisecond, so each step gets a short
    // real-time grace in which they can see it and act.
    auto settle = [&](std::chrono::microseconds grace) {
        auto until = std::chrono::steady_clock::now() + grace;
        while (std::chrono::steady_clock::now() < until) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return cond();
    };
    Duration moved{};
    while (!cond()) {
        if (moved >= limit) return settle(std::chrono::milliseconds(50));
        advance(step);
        moved += step;
        if (settle(std::chrono::milliseconds(3))) return true;
    }
    return true;
}

}  // namespace core
