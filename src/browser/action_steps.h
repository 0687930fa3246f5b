#pragma once
// The actions' own procedures, one per action code, called by
// browser_run_action after its viewport step with the load counter it took.
// Internal to the browser actions.
#include <cstdint>
#include <stop_token>

#include "browser/report.h"
#include "browser/request.h"
#include "core/expected.h"

namespace browser {

struct BrowserSession;
class DialogHold;

struct ActionContext {
    BrowserSession& session;
    const BrowserRequest& request;
    uint64_t load_counter;
    std::stop_token stop;
    DialogHold& dialogs;  // what the action does about the page's dialogs
};

using ActionResult = core::Expected<BrowserOutput>;

// Pointer and keyboard actions.
ActionResult browser_click(const ActionContext& ctx);
ActionResult browser_hover(const ActionContext& ctx);
ActionResult browser_type(const ActionContext& ctx);
ActionResult browser_press(const ActionContext& ctx);
ActionResult browser_scroll(const ActionContext& ctx);
ActionResult browser_select(const ActionContext& ctx);

// Reading actions.
ActionResult browser_text(const ActionContext& ctx);
ActionResult browser_eval_step(const ActionContext& ctx);
ActionResult browser_wait(const ActionContext& ctx);
ActionResult browser_console(const ActionContext& ctx);
ActionResult browser_network(const ActionContext& ctx);

}  // namespace browser
