#pragma once
// The browser tool as the tool runner reaches it: the tools sit below the
// browser driver, so the program hands them this runner.
#include "core/handle.h"
#include "tools/run.h"

namespace browser {
class BrowserSessions;
}

namespace app {

// Runs a browser call on the program's sessions and turns the driver's
// report into the call's outcome (its screenshot as the image). Once the
// sessions are gone (the program is ending) a call ends as stopped.
tools::BrowserRunner browser_tool_runner(core::Handle<browser::BrowserSessions> sessions);

}  // namespace app
