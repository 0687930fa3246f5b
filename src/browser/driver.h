#pragma once
// The browser tool's entry point: one browser per session key, the calls of
// one key one at a time in arrival order, each action under the call's time
// limit, a browser that overran closed, and idle browsers closed after ten
// minutes.
//
// THREAD-SAFETY: browser_run_tool may run on many threads at once. The map's
// lock and each slot's last_used lock are held only for a lookup, insert,
// copy, read or write; a slot's session lock serialises the work of its key.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "browser/launch.h"
#include "browser/report.h"
#include "browser/request.h"
#include "browser/session.h"
#include "core/clock.h"
#include "core/expected.h"
#include "core/handle.h"
#include "core/runtime.h"

namespace browser {

// A lock with one holder whose waiters are served in arrival order; a
// waiter whose stop is requested leaves the queue.
class FifoLock {
public:
    // False when `stop` was requested first (the lock is then not held).
    bool lock(std::stop_token stop = {});
    bool try_lock();
    void unlock();
    // Callers queued right now.
    size_t waiters();

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    bool m_held = false;
    uint64_t m_next = 0;
    std::deque<uint64_t> m_queue;
};

struct SessionSlot {
    explicit SessionSlot(core::Clock::Time now) : last_used(now) {}
    FifoLock lock;
    std::unique_ptr<BrowserSession> session;  // only with `lock` held
    std::mutex used_mutex;
    core::Clock::Time last_used;
};

using BrowserLaunchFn = std::function<core::Expected<std::unique_ptr<BrowserSession>>(std::stop_token)>;
using BrowserActionFn =
    std::function<core::Expected<BrowserOutput>(BrowserSession&, const BrowserRequest&, std::stop_token)>;

struct DriverEnv {
    core::Clock* clock = &core::real_clock();
    BrowserLaunchFn launch;      // browser_launch on `clock`
    BrowserActionFn run_action;  // browser_run_action
    // The bound of a whole launch.
    core::Clock::Duration launch_limit = std::chrono::seconds(45);
};
// The program's: the real clock and the launch's own limits, its browsers
// listed in `processes`; tests on a busy machine give the browser longer
// limits.
DriverEnv production_driver_env(core::Handle<BrowserProcesses> processes, const BrowserLimits& limits = {});

// The map from session key to slot, with its idle sweeper (started by the
// first call, ended when the map goes). The program owns one among its
// states (app::States).
class BrowserSessions {
public:
    explicit BrowserSessions(DriverEnv env);
    ~BrowserSessions();
    BrowserSessions(const BrowserSessions&) = delete;
    BrowserSessions& operator=(const BrowserSessions&) = delete;

    const DriverEnv& env() const { return m_env; }
    std::shared_ptr<SessionSlot> find(const std::string& key);
    std::shared_ptr<SessionSlot> find_or_create(const std::string& key);
    std::vector<std::shared_ptr<SessionSlot>> slots();
    size_t size();
    void start_sweeper_once();
    // One pass of the sweeper: closes every browser idle for 600 seconds
    // whose lock is free.
    void sweep();

private:
    DriverEnv m_env;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<SessionSlot>> m_slots;
    std::once_flag m_sweeper_once;
    std::jthread m_sweeper;
};

// Runs one browser call; its report, or one English sentence. Blocks.
core::Expected<BrowserOutput> browser_run_tool(BrowserSessions& sessions, const BrowserRequest& request,
                                               core::StopSignal& stop);

}  // namespace browser
