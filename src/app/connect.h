#pragma once
// The connect task: window "main" opens on the local connecting page; this
// task probes the app URL until the assistant web origin answers, then sends
// the window there and ends. While the origin cannot be reached it tells the
// local pages why, through the fragment of their address.
//
// THREAD-SAFETY: the task runs on a worker thread of its own; it reaches the
// window only through MainWindowPort.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/window_port.h"
#include "core/clock.h"
#include "core/http.h"

namespace app {

// The outcome of one probe of the app URL, in the watchdog's numbering.
enum class ProbeOutcome {
    Ok = 0,       // an answer below 500
    Server = 1,   // an answer of 500 or more
    Offline = 2,  // no answer: transport or TLS failure, time-out
};

// "ok", "server", "offline".
std::string_view probe_reason(ProbeOutcome outcome);

// One GET of `url` on `client`; only the status is looked at. Blocks up to
// the client's time-out.
ProbeOutcome probe_url(const core::http::Client& client, const std::string& url, std::stop_token stop = {});

inline constexpr std::chrono::seconds CONNECT_RETRY_PAUSE{5};

// What the connect task works with; production fills it from the shell, the
// compiled-in addresses and the 8-second probe client.
struct ConnectEnv {
    MainWindowPort& window;
    core::Clock& clock;
    std::function<ProbeOutcome()> probe;
    std::string app_url;
    // The local page address of a relative path ("error.html#offline").
    std::function<std::string(std::string_view)> asset_url;
};

// The task body: returns after "main" was sent to the app URL, or when `stop`
// is requested (tests). Blocks.
void connect_run(const ConnectEnv& env, std::stop_token stop = {});

// The production task: window "main" of the shell, the real clock, its own
// 8-second client without a user agent. Blocks until the origin answers or
// `stop` is requested.
void connect_main_window(std::stop_token stop);

}  // namespace app
