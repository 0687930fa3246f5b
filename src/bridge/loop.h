#pragma once
// The bridge loop: long-polls the API for the linked device's next tool
// call, starts one task per call, keeps Status current and tells the page
// and the user about the link.
#include <optional>
#include <string>

#include "bridge/env.h"
#include "tools/tool_call.h"

namespace bridge {

// Runs until `env.stop` is requested: at the program's exit, or by a test.
// Reads the status and the device through env's handles; the offline
// timers it starts have ended when it returns. Blocks.
void bridge_loop(const Env& env);
// Starts bridge_loop on a task of its own, ended by `env.stop`. Fails when
// the system gives no thread; the text says why.
core::Expected<void> start_bridge_loop(const Env& env);

// The poll's answer body to a ToolCall, when it carries a valid one.
std::optional<tools::ToolCall> call_from_poll_body(const std::string& body);

}  // namespace bridge
