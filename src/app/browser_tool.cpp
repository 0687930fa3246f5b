/*
 * Adapts the browser driver to the tool runner: the closure keeps a sessions handle, takes it on
 * each call, runs browser_run_tool, and maps its text or error and its optional screenshot into a
 * ToolOutcome.
 */
#include "app/browser_tool.h"

#include "browser/driver.h"

namespace app {

tools::BrowserRunner browser_tool_runner(core::Handle<browser::BrowserSessions> sessions) {
    return [sessions](const tools::BrowserRequest& request, core::StopSignal& stop) -> tools::ToolOutcome {
        auto held = sessions.get();
        if (!held) return {false, "[stopped by the user]", std::nullopt};
        auto result = browser::browser_run_tool(*held, request, stop);
        if (!result) return {false, result.error(), std::nullopt};
        std::optional<tools::ToolImage> image;
        if (result->image) image = tools::ToolImage{std::move(result->image->data), std::move(result->image->mime)};
        return {true, std::move(result->text), std::move(image)};
    };
}

}  // namespace app
