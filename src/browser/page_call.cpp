#include "browser/page_call.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "browser/session.h"

namespace browser {

core::Expected<nlohmann::json> browser_page_call(BrowserSession& session, std::string_view method,
                                                 nlohmann::json params, std::stop_token stop) {
    // An abandoned action sends nothing more to the page.
    if (stop.stop_requested()) return core::fail(std::string(kCdpAbandoned));
    if (!params.is_object()) params = nlohmann::json::object();
    return cdp_call(*session.connection, method, session.page_session_id, std::move(params), stop);
}

core::Expected<nlohmann::json> browser_with_limit(
    BrowserSession& session, std::chrono::milliseconds limit, std::stop_token stop,
    const std::function<core::Expected<nlohmann::json>(std::stop_token)>& fn) {
    std::stop_source inner;
    std::stop_callback forward(stop, [&inner] { inner.request_stop(); });
    core::Clock& clock = *session.clock;
    auto deadline = clock.now() + limit;
    // The timer ends as soon as `fn` returns (the jthread asks it to stop).
    std::jthread timer([&clock, deadline, &inner](std::stop_token timer_stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        clock.wait_until(cv, lock, deadline, timer_stop, [] { return false; });
        if (!timer_stop.stop_requested()) inner.request_stop();
    });
    return fn(inner.get_token());
}

}  // namespace browser
