#pragma once
// The waits that let a page settle after an action. None of them fails:
// each has a limit, after which the action goes on and reports what it
// finds. A stop request ends them at once. All time is the session's clock.
#include <chrono>
#include <cstdint>
#include <stop_token>

namespace browser {

struct BrowserSession;

// Until the page's loaded flag is set (checked every 50 ms) or `limit` has
// passed. Blocks.
void browser_wait_load(BrowserSession& session, std::chrono::milliseconds limit, std::stop_token stop = {});

// Until no request is in flight and none started, finished or failed for
// half a second, checked every 100 ms after a first 100 ms pause; at least
// 300 ms unless `limit` is shorter. Blocks.
void browser_wait_quiet(BrowserSession& session, std::chrono::milliseconds limit, std::stop_token stop = {});

// Until the main frame has committed a document or moved within its own
// since browser_navigation_count was `navigations` (checked every 50 ms),
// or `limit` has passed. Blocks.
void browser_wait_navigated(BrowserSession& session, uint64_t navigations, std::chrono::milliseconds limit,
                            std::stop_token stop = {});

// After an input action: 250 ms, then a load wait of up to the session's
// `action_load` (10 s) when the action started a page load or the page asked
// for another document (the load generation moved from `load_counter`),
// then a quiet wait of `limit`. Blocks.
void browser_settle(BrowserSession& session, uint64_t load_counter, std::chrono::milliseconds limit,
                    std::stop_token stop = {});

}  // namespace browser
