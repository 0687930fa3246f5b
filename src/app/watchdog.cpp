/*
 * Keeps window "main" out of a stuck or dead state through three paths that share one Watchdog.
 * The page-load hook bumps the generation on each app-page start and launches a load guard for it,
 * arms the watchdog when an app page finishes, and on a failure records the generation and starts
 * the failed-load follow-up. The loop wakes every tick, skips pages that are not loaded or not in
 * front, and when the heartbeat has been silent too long it evaluates a trivial script, then
 * probes the origin and either reloads the app URL or shows the error page. Both the loop and the
 * failed-load path limit automatic reloads through claim_reload.
 */
#include "app/watchdog.h"

#include <fmt/format.h>

#include "app/addresses.h"
#include "app/navigation.h"
#include "core/runtime.h"

namespace app {

namespace {

// Whole seconds between two instants, as the silence and reload rules count.
int64_t whole_seconds(core::Clock::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Maps a probe result to the error page's fragment: an origin that answers means the page itself
// failed, so Ok reads as "crash". The trailing return covers values outside the listed
// enumerators.
std::string_view page_reason(ProbeOutcome outcome) {
    switch (outcome) {
        case ProbeOutcome::Ok: return "crash";
        case ProbeOutcome::Server: return "server";
        case ProbeOutcome::Offline: return "offline";
    }
    return "offline";
}

// The reason becomes the fragment of the local error page, e.g. "server" asks asset_url for
// "error.html#server".
std::string error_page(const WatchdogEnv& env, std::string_view reason) {
    return env.asset_url(fmt::format("error.html#{}", reason));
}

}  // namespace

std::optional<Watchdog::Time> Watchdog::heartbeat() const {
    std::lock_guard lock(m_heartbeat_mutex);
    return m_heartbeat;
}

void Watchdog::set_heartbeat(Time t) {
    std::lock_guard lock(m_heartbeat_mutex);
    m_heartbeat = t;
}

std::optional<Watchdog::Time> Watchdog::last_reload() const {
    std::lock_guard lock(m_reload_mutex);
    return m_last_reload;
}

// Example: last reload at 100 s and now at 219.9 s gives 119.9 s, truncated to 119, which is under
// 120, so false and the mark stays; at 220 s it is 120, so the claim succeeds and the mark moves
// to 220 s. Check and update share one lock, so the loop and a failed-load follow-up cannot both
// claim.
bool Watchdog::claim_reload(Time now) {
    std::lock_guard lock(m_reload_mutex);
    if (m_last_reload && whole_seconds(now - *m_last_reload) < WATCHDOG_RELOAD_SHIELD.count()) return false;
    m_last_reload = now;
    return true;
}

void watchdog_touch(Watchdog& watchdog) { watchdog.set_heartbeat(watchdog.clock().now()); }

// Heartbeat first: were loaded set first, a loop tick in between could pair it with the old
// heartbeat and count the page as silent at once.
void watchdog_arm(Watchdog& watchdog) {
    watchdog_touch(watchdog);
    watchdog.loaded.store(true);
}

// Every start or failure clears loaded, even for pages of another origin, so the loop judges
// nothing until an app page finishes.
void main_on_page_load(const WatchdogEnv& env, shell::PageLoad event, const std::string& url) {
    const bool app_page = same_origin(url, env.app_url);
    switch (event) {
        case shell::PageLoad::Started: {
            env.state.loaded.store(false);
            if (!app_page) return;
            // fetch_add returns the old value, so the first app-page load gets generation 1 and 0
            // stays free for failed_generation's "none".
            const uint64_t generation = env.state.generation.fetch_add(1) + 1;
            // The task holds a copy of env whose state and window are references, so it may
            // outlive this call but relies on the Watchdog and window outliving it.
            env.start_task([env, generation] { watchdog_load_guard(env, generation); });
            return;
        }
        case shell::PageLoad::Finished:
            if (app_page) watchdog_arm(env.state);
            return;
        case shell::PageLoad::Failed: {
            env.state.loaded.store(false);
            if (!app_page) return;
            // A failure reuses the generation of the start before it, so that start's load guard
            // finds failed_generation equal and stands down.
            const uint64_t generation = env.state.generation.load();
            env.state.failed_generation.store(generation);
            env.start_task([env, generation] { watchdog_after_failed_load(env, generation); });
            return;
        }
    }
}

// current() is checked before and after the blocking probe: a newer load, a finished load or a
// closed window in between makes the result stale, and navigating then would overwrite the newer
// page.
void watchdog_after_failed_load(const WatchdogEnv& env, uint64_t generation) {
    auto current = [&] {
        return env.state.generation.load() == generation && !env.state.loaded.load() && env.window.exists();
    };
    if (!current()) return;
    const ProbeOutcome outcome = env.probe();
    if (!current()) return;
    if (outcome != ProbeOutcome::Ok) {
        (void)env.window.navigate(error_page(env, page_reason(outcome)));
        return;
    }
    // The origin answers now: one more try, unless the last automatic
    // reload was under 120 s ago.
    if (env.state.claim_reload(env.state.clock().now()))
        (void)env.window.navigate(env.app_url);
    else
        (void)env.window.navigate(error_page(env, "crash"));
}

void watchdog_load_guard(const WatchdogEnv& env, uint64_t generation, std::stop_token stop) {
    // A false sleep means stop was requested; the guard quits without judging.
    if (!env.state.clock().sleep_for(WATCHDOG_LOAD_GUARD, stop)) return;
    // A finished load, a newer start or a closed window means this guard's load is no longer the
    // one to judge.
    if (env.state.loaded.load() || env.state.generation.load() != generation || !env.window.exists()) return;
    if (env.state.failed_generation.load() == generation) return;
    const ProbeOutcome outcome = env.probe();
    (void)env.window.navigate(error_page(env, page_reason(outcome)));
}

void watchdog_eval_callback(const std::shared_ptr<std::atomic<bool>>& answered) { answered->store(true); }

void watchdog_loop(const WatchdogEnv& env, std::stop_token stop) {
    Watchdog& state = env.state;
    core::Clock& clock = state.clock();
    // Each pass sleeps one tick; the loop ends only when stop cuts a sleep short.
    while (clock.sleep_for(WATCHDOG_TICK, stop)) {
        if (!state.loaded.load() || !env.window.exists()) continue;

        // A page the user cannot see is never judged.
        auto visible = env.window.is_visible();
        auto minimized = env.window.is_minimized();
        auto focused = env.window.is_focused();
        // A failed query counts like hidden, minimized or unfocused; refreshing the heartbeat here
        // means silence is measured only from when the page is in front.
        if (!visible || !*visible || !minimized || *minimized || !focused || !*focused) {
            watchdog_touch(state);
            continue;
        }

        auto heartbeat = state.heartbeat();
        // No heartbeat means no judgment. With the heartbeat at 10 s and now at 54.9 s, whole
        // seconds give 44, under 45, so the tick passes.
        if (!heartbeat || whole_seconds(clock.now() - *heartbeat) < WATCHDOG_SILENCE.count()) continue;

        // Silent for 45 s: ask the page for a trivial answer.
        state.loaded.store(false);
        // The flag is shared with the callback, which runs on the main thread and may arrive after
        // this wait gave up, so it still writes to live memory.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto requested =
            env.window.eval("1", [answered](core::Expected<std::string>) { watchdog_eval_callback(answered); });
        // When the evaluation could not even be requested, the wait and the ending of the page are
        // skipped and the probe decides alone.
        if (requested) {
            // Polls every 200 ms for up to 15 s; a stop during the wait leaves the loop at once.
            const auto deadline = clock.now() + WATCHDOG_EVAL_WINDOW;
            while (clock.now() < deadline && !answered->load()) {
                if (!clock.sleep_for(WATCHDOG_EVAL_POLL, stop)) return;
            }
            if (answered->load()) {
                watchdog_arm(state);
                continue;
            }
        }

        // A page that did not answer may be stuck in a script, and a stuck
        // web process never carries out a navigation.
        if (requested) env.window.end_unresponsive_page();
        const ProbeOutcome outcome = env.probe();
        if (outcome != ProbeOutcome::Ok) {
            (void)env.window.navigate(error_page(env, page_reason(outcome)));
            continue;
        }
        // The origin works but the page does not: reload, unless the last
        // automatic reload was under 120 s ago.
        if (state.claim_reload(clock.now()))
            (void)env.window.navigate(env.app_url);
        else
            (void)env.window.navigate(error_page(env, "crash"));
    }
}

ProbeOutcome watchdog_probe() {
    auto client = make_watchdog_probe_http_client();
    // Without a client nothing can be asked, which counts as offline.
    if (!client) return ProbeOutcome::Offline;
    return probe_url(*client, config_app_url());
}

namespace {

// Each call builds a fresh env around the same state, the real window of "main", the live probe
// and the configured addresses.
WatchdogEnv production_env(Watchdog& state) {
    return WatchdogEnv{
        state,
        shell_main_window(),
        [] { return watchdog_probe(); },
        config_app_url(),
        [](std::string_view path) { return config_asset_url(path); },
        [](std::function<void()> task) {
            // A guard mostly sleeps, so a thread of its own comes first. With
            // neither that nor the pool's, this one load goes unguarded.
            auto shared = std::make_shared<std::function<void()>>(std::move(task));
            if (!core::spawn("load-guard", [shared] { (*shared)(); }))
                (void)core::blocking_detached([shared] { (*shared)(); });
        },
    };
}

}  // namespace

void main_on_page_load(Watchdog& state, const std::string& app_url, shell::PageLoad event, const std::string& url) {
    WatchdogEnv env = production_env(state);
    // The caller's app_url replaces the configured one, so the same-origin test and the reload
    // target both use it.
    env.app_url = app_url;
    main_on_page_load(env, event, url);
}

void watchdog_loop(Watchdog& state, std::stop_token stop) { watchdog_loop(production_env(state), stop); }

}  // namespace app
