#include "core/clock.h"

#include <algorithm>
#include <optional>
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

ManualClock::ManualClock() : m_base(std::chrono::steady_clock::now()), m_wall_base(std::chrono::system_clock::now()) {}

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
    std::optional<uint64_t> parked;
    while (!done() && !stop.stop_requested()) {
        {
            // The time check and the parking are one step under the clock's
            // lock, so an advance either comes before (and the wait ends) or
            // finds this wait parked.
            std::lock_guard l(m_mutex);
            if (m_base + m_offset >= deadline) break;
            if (!parked) {
                parked = m_next_id++;
                m_parked.push_back({*parked, {std::this_thread::get_id(), deadline}, &cv});
                m_changed.notify_all();
            } else if (std::none_of(m_parked.begin(), m_parked.end(),
                                    [&](const Entry& e) { return e.id == *parked; })) {
                break;  // an advance made it due
            }
        }
        // An advance notifies; the short slice covers a notify that came
        // between the check above and this wait.
        cv.wait_for(lock, stop, std::chrono::milliseconds(1), done);
    }
    if (parked) leave(*parked);
    return done();
}

void ManualClock::leave(uint64_t id) {
    std::lock_guard l(m_mutex);
    auto it = std::find_if(m_parked.begin(), m_parked.end(), [&](const Entry& e) { return e.id == id; });
    if (it != m_parked.end()) m_parked.erase(it);
    m_changed.notify_all();
}

void ManualClock::advance(Duration d) {
    std::lock_guard lock(m_mutex);
    m_offset += d;
    const Time now = m_base + m_offset;
    std::erase_if(m_parked, [&](const Entry& e) {
        if (e.sleeper.deadline > now) return false;
        e.cv->notify_all();
        return true;
    });
    m_changed.notify_all();
}

std::vector<ManualClock::Sleeper> ManualClock::sleepers() const {
    std::lock_guard lock(m_mutex);
    std::vector<Sleeper> out;
    for (const auto& e : m_parked) out.push_back(e.sleeper);
    return out;
}

bool ManualClock::await(const std::function<bool(const std::vector<Sleeper>&)>& ready, Duration limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready(sleepers())) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(1));
    }
}

bool ManualClock::await_parked(size_t count, Duration limit) const {
    return await([&](const std::vector<Sleeper>& s) { return s.size() >= count; }, limit);
}

bool ManualClock::await_deadline(Time deadline, Duration limit) const {
    return await(
        [&](const std::vector<Sleeper>& s) {
            return std::any_of(s.begin(), s.end(), [&](const Sleeper& x) { return x.deadline == deadline; });
        },
        limit);
}

bool ManualClock::run_until(const std::function<bool()>& cond, Duration limit, size_t count) {
    const Time end = now() + limit;
    for (;;) {
        // Nothing moves until the expected waits are parked (or the loop has
        // already reached its goal).
        if (!await([&](const std::vector<Sleeper>& s) { return s.size() >= count || cond(); })) return cond();
        if (cond()) return true;
        const Time at = now();
        if (at >= end) return false;
        Time next = Time::max();
        for (const auto& s : sleepers()) next = std::min(next, s.deadline);
        if (next == Time::max()) return cond();  // only a notify can end these waits
        advance(std::min(next, end) - at);
    }
}

}  // namespace core
