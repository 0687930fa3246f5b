#pragma once
// Injectable time. Every sleep, deadline and "now" of the program goes through
// a Clock so that rules of minutes are tested in milliseconds.
//
// THREAD-SAFETY: all members are thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// Time that moves only when a test moves it. A test moves it only while the
// code under test provably waits on it: every wait records itself as a
// sleeper, and a test first awaits the sleepers it expects to be parked, then
// advances. No step depends on how fast the scheduler is; the real-time
// limits of the awaits only bound a failure.
class ManualClock final : public Clock {
public:
    // A wait parked on this clock: inside wait_until with its condition found
    // false and its deadline ahead. A notify may be on its way to it.
    struct Sleeper {
        std::thread::id thread;
        Time deadline;  // Time::max() when only a notify or a stop ends it
    };
    // How long an await lasts before it counts as a failure of the test:
    // long, as a loaded machine may take minutes to reach a wait that takes
    // a second when idle; it only bounds a hang.
    static constexpr Duration kAwaitLimit = std::chrono::minutes(5);

    ManualClock();
    Time now() const override;
    WallTime wall_now() const override;
    bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Time deadline,
                    std::stop_token stop, const std::function<bool()>& done) override;

    // Moves time on; the waits that fall due stop counting as parked at once
    // and are woken.
    void advance(Duration d);

    // The waits parked now, in the order they parked.
    std::vector<Sleeper> sleepers() const;
    // Blocks until `ready(sleepers())` holds; re-checks whenever a wait parks
    // or leaves, and every millisecond so that `ready` may look beyond the
    // clock too. False once `limit` of real time has passed.
    bool await(const std::function<bool(const std::vector<Sleeper>&)>& ready, Duration limit = kAwaitLimit) const;
    // Blocks until at least `count` waits are parked.
    bool await_parked(size_t count = 1, Duration limit = kAwaitLimit) const;
    // Blocks until a wait is parked with exactly this deadline (a sleep of a
    // known length that began at a known fake time).
    bool await_deadline(Time deadline, Duration limit = kAwaitLimit) const;
    // Runs a waiting loop fast: each time `count` waits are parked, moves
    // time to the earliest of their deadlines, until `cond()` holds or
    // `limit` of fake time has passed. Returns cond().
    bool run_until(const std::function<bool()>& cond, Duration limit, size_t count = 1);

private:
    struct Entry {
        uint64_t id;
        Sleeper sleeper;
        std::condition_variable_any* cv;
    };
    void leave(uint64_t id);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;  // a wait parked or left
    std::vector<Entry> m_parked;
    uint64_t m_next_id = 0;
    Duration m_offset{};
    Time m_base;
    WallTime m_wall_base;
};

}  // namespace core
