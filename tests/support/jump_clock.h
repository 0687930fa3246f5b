#pragma once
// A clock for tests of waiting loops: every wait that is not satisfied at
// once jumps fake time to its deadline and returns, and the length of each
// such wait is recorded. Retry schedules of minutes run instantly.
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace testing_support {

class JumpClock final : public core::Clock {
public:
    JumpClock() : m_base(std::chrono::steady_clock::now()), m_wall(std::chrono::system_clock::now()) {}

    Time now() const override {
        std::lock_guard lock(m_mutex);
        return m_base + m_offset;
    }
    WallTime wall_now() const override {
        std::lock_guard lock(m_mutex);
        return m_wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(m_offset);
    }
    bool wait_until(std::condition_variable_any&, std::unique_lock<std::mutex>&, Time deadline, std::stop_token stop,
                    const std::function<bool()>& done) override {
        if (done() || stop.stop_requested()) return done();
        std::lock_guard lock(m_mutex);
        auto now = m_base + m_offset;
        if (deadline > now && deadline != Time::max()) {
            m_waits.emplace_back(std::this_thread::get_id(),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
            m_offset += deadline - now;
        }
        return false;
    }
    // Moves fake time on without a wait, as a peer that takes this long to
    // answer would.
    void advance(Duration by) {
        std::lock_guard lock(m_mutex);
        m_offset += by;
    }
    std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard lock(m_mutex);
        std::vector<std::chrono::milliseconds> out;
        for (auto& [thread, wait] : m_waits) out.push_back(wait);
        return out;
    }
    // The waits of one thread only.
    std::vector<std::chrono::milliseconds> waits_of(std::thread::id thread) const {
        std::lock_guard lock(m_mutex);
        std::vector<std::chrono::milliseconds> out;
        for (auto& [t, wait] : m_waits)
            if (t == thread) out.push_back(wait);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    Time m_base;
    WallTime m_wall;
    Duration m_offset{};
    std::vector<std::pair<std::thread::id, std::chrono::milliseconds>> m_waits;
};

}  // namespace testing_support
