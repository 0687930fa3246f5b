#include "browser/page_call.h"

#include "browser/session.h"

namespace browser {

core::Expected<nlohmann::json> browser_page_call(BrowserSession& session, std::string_view method,
                                                 nlohmann::json params, std::stop_token stop) {
    // An abandoned action sends nothing more to the page.
    if (stop.stop_requested()) return core::fail(CdpFailure::Abandoned, std::string(kCdpAbandoned));
    if (!params.is_object()) params = nlohmann::json::object();
    return cdp_call(*session.connection, method, session.page_session_id, std::move(params), stop);
}

PageCallAhead browser_page_send(BrowserSession& session, std::string_view method, nlohmann::json params,
                                std::stop_token stop) {
    if (stop.stop_requested())
        return {std::string(method), core::fail(CdpFailure::Abandoned, std::string(kCdpAbandoned))};
    if (!params.is_object()) params = nlohmann::json::object();
    return {std::string(method), cdp_start(*session.connection, method, session.page_session_id, params)};
}

core::Expected<nlohmann::json> browser_page_wait(BrowserSession& session, PageCallAhead& call,
                                                 std::optional<std::chrono::milliseconds> limit, std::stop_token stop) {
    if (!call.sent) return call.sent.failure();
    CdpConnection& connection = *session.connection;
    if (!limit) return cdp_wait(connection, call.method, *call.sent, *connection.clock, call.sent->deadline, stop);
    core::Clock& clock = *session.clock;
    return cdp_wait(connection, call.method, *call.sent, clock, clock.now() + *limit, stop);
}

}  // namespace browser
