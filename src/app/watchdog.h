#pragma once
// The watchdog of window "main": it notices an app page that never finishes
// loading, a page whose script froze, and an origin that went away, and puts
// the window into a known state (a reload of the app URL, or the local error
// page with its reason). The page proves it lives by calling agent_alive.
//
// THREAD-SAFETY: Watchdog is thread-safe (its heartbeat and last reload each
// behind their own lock, taken alone and briefly; generation and loaded are
// atomics). The page-load hook runs on the main thread; the loop and the load
// guards on worker threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/connect.h"
#include "app/window_port.h"
#include "core/clock.h"
#include "shell/shell.h"

namespace app {

inline constexpr std::chrono::seconds WATCHDOG_TICK{3};
inline constexpr std::chrono::seconds WATCHDOG_SILENCE{45};
inline constexpr std::chrono::seconds WATCHDOG_EVAL_WINDOW{15};
inline constexpr std::chrono::milliseconds WATCHDOG_EVAL_POLL{200};
inline constexpr std::chrono::seconds WATCHDOG_LOAD_GUARD{20};
// A reload this soon after the last automatic one shows the crash page.
inline constexpr std::chrono::seconds WATCHDOG_RELOAD_SHIELD{120};

// The registered state.
class Watchdog {
public:
    using Time = core::Clock::Time;
    explicit Watchdog(core::Clock& clock = core::real_clock()) : m_clock(clock) {}

    core::Clock& clock() const { return m_clock; }

    std::optional<Time> heartbeat() const;
    void set_heartbeat(Time t);
    std::optional<Time> last_reload() const;
    // Decides, under the last-reload lock, whether the automatic reload may
    // happen now: false while the last one is under 120 s old; true sets it
    // to `now`.
    bool claim_reload(Time now);

    std::atomic<uint64_t> generation{0};
    std::atomic<bool> loaded{false};
    // The generation whose app-page load failed (0: none); its load guard
    // has nothing left to do.
    std::atomic<uint64_t> failed_generation{0};

private:
    core::Clock& m_clock;
    mutable std::mutex m_heartbeat_mutex;
    std::optional<Time> m_heartbeat;
    mutable std::mutex m_reload_mutex;
    std::optional<Time> m_last_reload;
};

// heartbeat := now.
void watchdog_touch(Watchdog& watchdog);
// heartbeat := now, then loaded := true.
void watchdog_arm(Watchdog& watchdog);

// What the watchdog works with; production fills it from the shell, the
// registered state and the compiled-in addresses.
struct WatchdogEnv {
    Watchdog& state;
    MainWindowPort& window;
    std::function<ProbeOutcome()> probe;
    std::string app_url;
    std::function<std::string(std::string_view)> asset_url;
    // Starts a load guard as a task of its own.
    std::function<void(std::function<void()>)> start_task;
};

// The page-load hook of "main". A failed app-page load is no loaded page:
// it leads to the error page of the probe's reason (or, with the origin
// answering, one reload under the same 120-second shield as the loop's).
void main_on_page_load(const WatchdogEnv& env, shell::PageLoad event, const std::string& url);
// What follows a failed load of app-page generation `generation`, unless a
// newer load started meanwhile. Blocks for the probe.
void watchdog_after_failed_load(const WatchdogEnv& env, uint64_t generation);
// One app-page load's guard: after 20 s still not loaded and still the
// newest load, the probe's error page is shown. Blocks 20 s.
void watchdog_load_guard(const WatchdogEnv& env, uint64_t generation, std::stop_token stop = {});
// The endless check every 3 s; returns only when `stop` is requested.
void watchdog_loop(const WatchdogEnv& env, std::stop_token stop = {});
// The evaluation callback: marks the page as having answered.
void watchdog_eval_callback(const std::shared_ptr<std::atomic<bool>>& answered);

// One probe of the app URL on its own 6-second client without a user agent.
ProbeOutcome watchdog_probe();

// Production wiring around the program's Watchdog state and window "main".
// The page-load hook for the setup hook (main thread).
void main_on_page_load(Watchdog& state, const std::string& app_url, shell::PageLoad event, const std::string& url);
// The loop task the setup hook starts; returns once `stop` is requested.
void watchdog_loop(Watchdog& state, std::stop_token stop);

}  // namespace app
