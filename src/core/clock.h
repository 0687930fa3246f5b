#pragma once
// Injectable time. Every sleep, deadline and "now" of the program goes through
// a Clock so that rules of minutes are tested in milliseconds.
//
// THREAD-SAFETY: all members are thread-safe.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace core {

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using Time = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    virtual Time now() const = 0;
    virtual WallTime wall_now() const = 0;

    // Waits with `lock` held on entry and exit until `done()` holds, the
    // deadline passes or `stop` is requested. Returns done().
    virtual bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Time deadline,
                            std::stop_token stop, const std::function<bool()>& done) = 0;

    // Sleeps; returns false when `stop` was requested before the end.
    bool sleep_for(Duration d, std::stop_token stop = {});
    bool sleep_until(Time deadline, std::stop_token stop = {});
};

// The steady and system clocks of the machine.
Clock& real_clock();

// Time that moves only when a test moves it. Waits re-check every
// millisecond of real time, so advance() never races a waiter.
class ManualClock final : public Clock {
public:
    ManualClock();
    Time now() const override;
    WallTime wall_now() const override;
    bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Time deadline,
                    std::stop_token stop, const std::function<bool()>& done) override;
    void advance(Duration d);
    // Advances in steps of `step` until `cond()` holds or `limit` of fake
    // time has passed; returns cond(). Lets a test run a waiting loop fast.
    bool advance_until(const std::function<bool()>& cond, Duration limit,
                       Duration step = std::chrono::milliseconds(100));

    // Whether `thread` is inside a wait on this clock right now, so a test
    // can move time only while the code under test sleeps.
    bool is_waiting(std::thread::id thread) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::thread::id> m_waiting;
    Duration m_offset{};
    Time m_base;
    WallTime m_wall_base;
};

}  // namespace core
