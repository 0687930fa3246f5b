/*
 * Sends DevTools commands to the session's page and retries them while the page is between
 * documents. A call that fails with "Not attached to an active page" is sent again after a short
 * wait. This repeats until it succeeds, fails some other way, the page is gone, or the
 * connection's reply limit has passed since the first try. browser_page_send only starts a
 * command; browser_page_wait collects its reply, and browser_page_wait_in_document also stops
 * waiting once the page's commit count differs from the one the caller passed.
 */
#include "browser/page_call.h"

#include <algorithm>

#include "browser/page_events.h"
#include "browser/session.h"

namespace browser {

using namespace std::chrono_literals;

// Only the message's ending is compared, so any text before it still matches.
bool browser_page_moving_on(const std::string& error) { return error.ends_with(": Not attached to an active page"); }

core::Clock::Duration browser_page_moving_on_limit(const BrowserSession& session) {
    return session.connection->reply_limit;
}

bool browser_wait_page_moved_on(BrowserSession& session, core::Clock::Time deadline, std::stop_token stop) {
    core::Clock& clock = *session.clock;
    // Returns false, which ends the retry, once the deadline has passed, the page is gone, or
    // sleep_for reports a stop. Each sleep lasts at most 20 ms and never runs past the deadline:
    // with 5 ms left, it sleeps 5 ms.
    if (clock.now() >= deadline || browser_page_gone(*session.events)) return false;
    return clock.sleep_for(std::min<core::Clock::Duration>(20ms, deadline - clock.now()), stop);
}

core::Expected<nlohmann::json> browser_page_call(BrowserSession& session, std::string_view method,
                                                 nlohmann::json params, std::stop_token stop) {
    // Anything that is not an object, null included, is sent as an empty object.
    if (!params.is_object()) params = nlohmann::json::object();
    // The deadline is fixed once, so all retries share one reply-limit window instead of each
    // getting a fresh one.
    const auto deadline = session.clock->now() + browser_page_moving_on_limit(session);
    for (;;) {
        // An abandoned action sends nothing more to the page.
        if (stop.stop_requested()) return cdp_abandoned();
        auto reply = cdp_call(*session.connection, method, session.page_session_id, params, stop);
        // Every other outcome returns at once; the moving-on failure also returns, with its last
        // error, once waiting is refused.
        if (reply || !browser_page_moving_on(reply.error()) || !browser_wait_page_moved_on(session, deadline, stop))
            return reply;
    }
}

PageCallAhead browser_page_send(BrowserSession& session, std::string_view method, nlohmann::json params,
                                std::stop_token stop) {
    if (stop.stop_requested()) return {std::string(method), cdp_abandoned()};
    if (!params.is_object()) params = nlohmann::json::object();
    return {std::string(method), cdp_start(*session.connection, method, session.page_session_id, params)};
}

std::optional<core::Expected<nlohmann::json>> browser_page_wait_in_document(BrowserSession& session,
                                                                            PageCallAhead& call, uint64_t commits,
                                                                            std::stop_token stop) {
    // A send that failed comes back as its failure, just as a failed reply would.
    if (!call.sent) return core::Expected<nlohmann::json>(call.sent.failure());
    CdpConnection& connection = *session.connection;
    return cdp_wait_unless(
        connection, call.method, *call.sent, *connection.clock, call.sent->deadline, 20ms,
        [&] { return browser_commit_count(*session.events) != commits; }, stop);
}

core::Expected<nlohmann::json> browser_page_wait(BrowserSession& session, PageCallAhead& call,
                                                 std::optional<std::chrono::milliseconds> limit, std::stop_token stop) {
    if (!call.sent) return call.sent.failure();
    CdpConnection& connection = *session.connection;
    // Without a limit, the deadline set at send time applies; with one, the deadline counts from
    // now, so a 200 ms limit waits until now plus 200 ms.
    if (!limit) return cdp_wait(connection, call.method, *call.sent, *connection.clock, call.sent->deadline, stop);
    core::Clock& clock = *session.clock;
    return cdp_wait(connection, call.method, *call.sent, clock, clock.now() + *limit, stop);
}

}  // namespace browser
