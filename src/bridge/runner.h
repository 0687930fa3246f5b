#pragma once
// The tool-call runner: carries one call along its states, from its arrival
// to its posted result: the chat's folders, admission, parsing, the
// approval decision and wait, the run (tools/run.h), the page events and the
// post.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/approvals.h"
#include "bridge/env.h"
#include "bridge/post_result.h"
#include "bridge/running.h"
#include "core/clock.h"
#include "core/http.h"
#include "core/json.h"
#include "tools/run.h"
#include "tools/tool_call.h"

namespace bridge {

struct RunnerEnv {
    core::Clock* clock = &core::real_clock();
    std::string api_base;
    std::shared_ptr<core::http::Client> client;
    std::shared_ptr<Approvals> approvals;
    std::shared_ptr<RunningChats> running;
    std::shared_ptr<tools::MemoryLocks> memory_locks;
    // The handle, not the state as the call arrives: a call waiting for
    // approval must not keep the sessions (and their browsers) alive at exit.
    core::Handle<browser::BrowserSessions> browser_sessions;
    std::function<void(const std::string& event, const core::OrderedJson& payload)> emit;
    // Raises the "approval" notification with the call's summary.
    std::function<void(const std::string& summary)> notify_approval;
};

// From the program's Env; the states as they are when the call arrives.
RunnerEnv production_runner_env(const Env& shared);

// The whole road of one call. Blocks until its result is posted.
void bridge_handle_call(const RunnerEnv& env, const std::string& secret, const tools::ToolCall& call);
// Runs bridge_handle_call on a thread of the blocking pool.
void start_call_task(RunnerEnv env, std::string secret, tools::ToolCall call);

// What the decision table says for a parsed call.
enum class Decision { Run, Approve, Refuse };
Decision decide(ApprovalMode mode, bool remembered, const tools::ToolCallView& view);

// The "agent://call" payload: the card (tools::tool_call_view_json), then
// state, output and image, keys in the page's order.
core::OrderedJson call_event_payload(const tools::ToolCallView& view, const std::string& state,
                                     const std::string& output, const std::optional<tools::ToolImage>& image);

}  // namespace bridge
