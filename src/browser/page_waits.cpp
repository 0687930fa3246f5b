/*
 * Polling loops on the session clock that watch the shared page-event state until a condition
 * holds, a limit passes or a stop is requested; the caller cannot tell which happened.
 * browser_settle chains them: a short pause, a load wait only if the load generation moved, then a
 * quiet wait.
 */
#include "browser/page_waits.h"

#include "browser/session.h"

namespace browser {

using namespace std::chrono_literals;

void browser_wait_load(BrowserSession& session, std::chrono::milliseconds limit, std::stop_token stop) {
    core::Clock& clock = *session.clock;
    auto start = clock.now();
    for (;;) {
        // Checked before any sleep, so a page that is already loaded returns at once.
        if (browser_page_loaded(*session.events)) return;
        if (clock.now() - start >= limit) return;
        // sleep_for returns false when the stop token fires.
        if (!clock.sleep_for(50ms, stop)) return;
    }
}

void browser_wait_navigated(BrowserSession& session, uint64_t navigations, std::chrono::milliseconds limit,
                            std::stop_token stop) {
    core::Clock& clock = *session.clock;
    auto start = clock.now();
    for (;;) {
        // Any change of the count ends the wait, not only an increase.
        if (browser_navigation_count(*session.events) != navigations) return;
        if (clock.now() - start >= limit) return;
        if (!clock.sleep_for(50ms, stop)) return;
    }
}

void browser_wait_quiet(BrowserSession& session, std::chrono::milliseconds limit, std::stop_token stop) {
    core::Clock& clock = *session.clock;
    auto start = clock.now();
    for (;;) {
        // Sleeps before the first check, so a quiet verdict can never come at once.
        if (!clock.sleep_for(100ms, stop)) return;
        bool quiet;
        {
            PageEvents& events = *session.events;
            std::lock_guard lock(events.mutex);
            // Read under the events mutex because in_flight and the activity time are shared with
            // the event side. A page with no recorded activity is quiet as soon as nothing is in
            // flight.
            quiet = events.in_flight.empty() &&
                    (!events.last_network_activity || clock.now() - *events.last_network_activity >= 500ms);
        }
        auto waited = clock.now() - start;
        // Quiet alone is not enough before 300 ms in all. The limit still wins, so a 200 ms limit
        // returns after the second 100 ms sleep.
        if (quiet && waited >= 300ms) return;
        if (waited >= limit) return;
    }
}

void browser_settle(BrowserSession& session, uint64_t load_counter, std::chrono::milliseconds limit,
                    std::stop_token stop) {
    if (!session.clock->sleep_for(250ms, stop)) return;
    // A moved generation means a load began after load_counter was taken.
    if (browser_load_generation(*session.events) != load_counter)
        browser_wait_load(session,
                          std::chrono::duration_cast<std::chrono::milliseconds>(session.page_limits.action_load), stop);
    browser_wait_quiet(session, limit, stop);
}

}  // namespace browser
