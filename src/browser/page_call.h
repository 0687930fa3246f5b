#pragma once
// The page commands of the actions: every DevTools command goes to the
// session's page through browser_page_call, or browser_page_send and
// browser_page_wait when its reply may come while other commands run or
// must come sooner than cdp_call's 20 seconds.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/cdp.h"
#include "core/clock.h"
#include "core/expected.h"

namespace browser {

struct BrowserSession;

// While the page moves on to its next document, the browser refuses page
// commands with "Not attached to an active page" until that document has
// committed. Such a refusal is for the page that is coming: the command is
// sent again, for as long as any reply is waited for (a busy machine takes
// its time to commit a document, as it does to answer).
core::Clock::Duration browser_page_moving_on_limit(const BrowserSession& session);
// Whether a page command's error text is that refusal.
bool browser_page_moving_on(const std::string& error);
// Rests a moment before the refused command goes again; false when the page
// is gone, `deadline` has passed or the stop was requested. Blocks.
bool browser_wait_page_moved_on(BrowserSession& session, core::Clock::Time deadline, std::stop_token stop);

// Issues `method` with `params` (an object; {} when the command takes none)
// to the session's page and waits for the reply's result, or cdp_call's
// error text unchanged; a command refused while the page moves on goes
// again (see above). A stop request abandons the wait. Blocks.
core::Expected<nlohmann::json> browser_page_call(BrowserSession& session, std::string_view method,
                                                 nlohmann::json params = nlohmann::json::object(),
                                                 std::stop_token stop = {});

// A page command sent ahead of its wait, so that its reply comes while
// other commands run; or why it was not sent (cdp_start's text, or
// kCdpAbandoned when the stop was already requested).
struct PageCallAhead {
    std::string method;
    core::Expected<CdpStarted> sent;
};
PageCallAhead browser_page_send(BrowserSession& session, std::string_view method, nlohmann::json params,
                                std::stop_token stop = {});
// Its reply's result as browser_page_call gives it; with a `limit`, waiting
// at most that long from now on the session's clock (past it: "The browser
// did not answer {method} in time."), a limit shorter than cdp_call's 20
// seconds. Blocks.
core::Expected<nlohmann::json> browser_page_wait(BrowserSession& session, PageCallAhead& call,
                                                 std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                                 std::stop_token stop = {});
// browser_page_wait without a limit, for a command that the browser never
// answers once the main frame has committed another document while it was
// pending (a capture): then the command is forgotten and nothing is
// returned, so that the caller may send it again. `commits` is
// browser_commit_count from before the command was sent. Blocks.
std::optional<core::Expected<nlohmann::json>> browser_page_wait_in_document(BrowserSession& session,
                                                                            PageCallAhead& call, uint64_t commits,
                                                                            std::stop_token stop = {});

}  // namespace browser
