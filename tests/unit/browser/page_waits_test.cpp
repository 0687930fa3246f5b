// The waits after an action, on a clock that jumps: how long each lasts for
// a page that is quiet, busy, loading or never loads.
#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "browser/page_waits.h"
#include "browser/session.h"
#include "support/jump_clock.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A fixture whose session holds a pointer to the Page's own jumping clock, and whose events are
// built on that same clock, so the waits and the recorded activity read one time source.
struct Page {
    testing_support::JumpClock clock;
    browser::BrowserSession session;
    Page() {
        // The clock is declared before the session, so it already exists when its address is
        // stored here.
        session.clock = &clock;
        session.events = std::make_shared<browser::PageEvents>(clock);
    }
    // Returns how far the clock advanced during the wait, not how long the test really took, so a
    // result like 10550ms is the sum of the pauses the wait asked for.
    milliseconds time(const std::function<void(browser::BrowserSession&)>& wait) {
        auto start = clock.now();
        wait(session);
        // duration_cast truncates toward zero, so every expected value must be a whole number of
        // milliseconds.
        return std::chrono::duration_cast<milliseconds>(clock.now() - start);
    }
};

TEST(PageWaits, HowLongEachLasts) {
    // Asked sets three fields together: the page is loaded, it asked for another document, and one
    // load has been counted.
    enum class State { Quiet, Busy, JustActive, Loaded, LoadStarted, Asked };
    struct Case {
        const char* name;
        State state;
        std::function<void(browser::BrowserSession&)> wait;
        milliseconds lasted;
    };
    // The durations in this table step in 100ms pauses: a zero limit still costs one 100ms pause,
    // and a 250ms limit on a busy page ends at 300ms, the first check past it. The two settles
    // that never see a load finish last exactly 10000ms longer than the quiet settle's 550ms.
    const Case cases[] = {
        {"quiet page: three checks", State::Quiet, [](auto& s) { browser::browser_wait_quiet(s, 1500ms); }, 300ms},
        {"a zero limit still pauses once", State::Quiet, [](auto& s) { browser::browser_wait_quiet(s, 0ms); }, 100ms},
        {"a short limit ends at the first check after it", State::Busy,
         [](auto& s) { browser::browser_wait_quiet(s, 250ms); }, 300ms},
        {"a request in flight holds it to the limit", State::Busy,
         [](auto& s) { browser::browser_wait_quiet(s, 1500ms); }, 1500ms},
        {"half a second after the last activity", State::JustActive,
         [](auto& s) { browser::browser_wait_quiet(s, 1500ms); }, 500ms},
        {"a loaded page", State::Loaded, [](auto& s) { browser::browser_wait_load(s, 20s); }, 0ms},
        {"a page that never loads", State::Quiet, [](auto& s) { browser::browser_wait_load(s, 20s); }, 20000ms},
        {"settle without a new load", State::Quiet, [](auto& s) { browser::browser_settle(s, 0, 600ms); }, 550ms},
        {"settle after a load started that never ends", State::LoadStarted,
         [](auto& s) { browser::browser_settle(s, 0, 600ms); }, 10550ms},
        // The loaded page asked for the next document, whose load had not
        // started when the settle looked.
        {"settle after the page asked for a document that never comes", State::Asked,
         [](auto& s) { browser::browser_settle(s, 0, 600ms); }, 10550ms},
    };
    // A fresh Page per case keeps one case's events and clock time out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page page;
        {
            auto& e = *page.session.events;
            // The fields are set under the events' own mutex, the lock that guards them.
            std::lock_guard lock(e.mutex);
            if (c.state == State::Busy) e.in_flight.insert("r1");
            // Activity stamped at the current clock time makes the quiet wait run until 500ms
            // after it.
            if (c.state == State::JustActive) e.last_network_activity = page.clock.now();
            if (c.state == State::Loaded) e.loaded = true;
            // A load counted while loaded stays false stands for a load that began and never
            // finished.
            if (c.state == State::LoadStarted) e.load_counter = 1;
            if (c.state == State::Asked) {
                e.loaded = true;
                e.navigation_asked = true;
                e.load_counter = 1;
            }
        }

        // The comparison is exact, so any extra or missing pause fails the case.
        EXPECT_EQ(page.time(c.wait), c.lasted);
    }
}

// The stop is requested before any wait begins, so each wait returns with no clock advance, even
// with a request in flight and limits of 15s and 20s.
TEST(PageWaits, AStopEndsThemAtOnce) {
    Page page;
    page.session.events->in_flight.insert("r1");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(page.time([&](auto& s) { browser::browser_wait_quiet(s, 15000ms, stop.get_token()); }), 0ms);
    EXPECT_EQ(page.time([&](auto& s) { browser::browser_wait_load(s, 20s, stop.get_token()); }), 0ms);
    EXPECT_EQ(page.time([&](auto& s) { browser::browser_settle(s, 7, 600ms, stop.get_token()); }), 0ms);
}

}  // namespace
