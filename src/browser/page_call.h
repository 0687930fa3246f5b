#pragma once
// The page commands of the actions: every DevTools command goes to the
// session's page through browser_page_call, and waits that must not outlast
// a bound run under browser_with_limit.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/expected.h"

namespace browser {

struct BrowserSession;

// Issues `method` with `params` (an object; {} when the command takes none)
// to the session's page and waits for the reply's result, or cdp_call's
// error text unchanged. A stop request abandons the wait. Blocks.
core::Expected<nlohmann::json> browser_page_call(BrowserSession& session, std::string_view method,
                                                 nlohmann::json params = nlohmann::json::object(),
                                                 std::stop_token stop = {});

// Runs `fn` with a stop token that is requested when `stop` is, or when
// `limit` has passed on the session's clock; returns what `fn` returns.
// Lets a caller give one command less time than cdp_call's 20 seconds.
// Blocks.
core::Expected<nlohmann::json> browser_with_limit(
    BrowserSession& session, std::chrono::milliseconds limit, std::stop_token stop,
    const std::function<core::Expected<nlohmann::json>(std::stop_token)>& fn);

}  // namespace browser
