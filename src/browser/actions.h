#pragma once
// The browser tool's actions: every call that is not "close" ends here, with
// the session's browser ready and its lock held by the driver. One action
// per call; it answers a report (the page's address line, the action's
// text, a screenshot note, the problems seen since the previous report) and
// for most page-changing actions a JPEG screenshot, or one error sentence.
#include <stop_token>

#include "browser/report.h"
#include "browser/request.h"
#include "core/expected.h"

namespace browser {

struct BrowserSession;

// Applies the request's width and height (when given) to the session, takes
// the load counter and performs the action. Whatever the action changed in
// the page stays changed when it fails. A stop request (the driver abandons
// the action) ends it at its next wait or command; its result is then
// meaningless. Blocks.
core::Expected<BrowserOutput> browser_run_action(BrowserSession& session, const BrowserRequest& request,
                                                 std::stop_token stop = {});

}  // namespace browser
