#pragma once
// One open browser of one session key: its process, its DevTools connection
// and page, the page's events and the viewport the actions apply.
//
// THREAD-SAFETY: a session is used by one call at a time (the driver holds
// its slot's lock); `connection` and `events` are shared with the reader
// task and are thread-safe themselves.
#include <cstdint>
#include <memory>
#include <string>

#include "browser/cdp.h"
#include "browser/page_events.h"
#include "browser/processes.h"
#include "core/clock.h"

namespace browser {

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
};

}  // namespace browser
