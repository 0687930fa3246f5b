#pragma once
// The tool-call runner: carries one call along its states, from its arrival
// to its posted result: the chat's folders, admission, parsing, the
// approval decision and wait, the run (tools/run.h), the page events and the
// post.
#include <optional>
#include <string>

#include "bridge/approvals.h"
#include "bridge/env.h"
#include "bridge/post_result.h"
#include "bridge/running.h"
#include "core/json.h"
#include "tools/tool_call.h"

namespace bridge {

// The whole road of one call, with the states as they are when it arrives.
// Blocks until its result is posted.
void bridge_handle_call(const Env& env, const std::string& secret, const tools::ToolCall& call);
// Runs bridge_handle_call on a thread of the blocking pool.
void start_call_task(Env env, std::string secret, tools::ToolCall call);

// What the decision table says for a parsed call.
enum class Decision { Run, Approve, Refuse };
Decision decide(ApprovalMode mode, bool remembered, const tools::ToolCallView& view);

// The "agent://call" payload: the card (tools::tool_call_view_json), then
// state, output and image, keys in the page's order.
core::OrderedJson call_event_payload(const tools::ToolCallView& view, const std::string& state,
                                     const std::string& output, const std::optional<tools::ToolImage>& image);

}  // namespace bridge
