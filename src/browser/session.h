#pragma once
// One open browser of one session key: its process, its DevTools connection
// and page, the page's events and the viewport the actions apply.
//
// THREAD-SAFETY: a session is used by one call at a time (the driver holds
// its slot's lock); `connection` and `events` are shared with the reader
// task and are thread-safe themselves.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "browser/cdp.h"
#include "browser/page_events.h"
#include "browser/processes.h"
#include "core/clock.h"

namespace browser {

// How long an action waits for what the page does; after that it goes on and
// reports what it finds. The program keeps the defaults; tests on a busy
// machine give a page longer.
struct PageLimits {
    core::Clock::Duration navigation_load = std::chrono::seconds(20);  // a page opened, reloaded or gone back to
    core::Clock::Duration action_load = std::chrono::seconds(10);      // a load an input action started
    core::Clock::Duration report_answer = std::chrono::seconds(3);     // the report's address and title
};

struct BrowserSession {
    BrowserProcess process;
    std::string page_session_id;  // sent with every command to the page
    std::string user_agent;       // "HeadlessChrome" replaced by "Chrome"; may be empty
    std::string major_version = "130";
    std::shared_ptr<CdpConnection> connection;
    std::shared_ptr<PageEvents> events;
    uint32_t width = 1280;
    uint32_t height = 800;
    // The clock of every wait and instant of this session.
    core::Clock* clock = &core::real_clock();
    PageLimits page_limits;
};

}  // namespace browser
