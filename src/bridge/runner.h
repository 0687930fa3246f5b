#pragma once
// The tool-call runner: carries one call from its arrival to its posted
// result (folder checks, admission, parsing, the approval decision and wait,
// running the tool, the page events and the post).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/approvals.h"
#include "bridge/env.h"
#include "bridge/post_result.h"
#include "core/clock.h"
#include "core/http.h"
#include "core/json.h"
#include "tools/parse.h"

namespace bridge {

struct RunnerEnv {
    core::Clock* clock = &core::real_clock();
    std::string api_base;
    std::shared_ptr<core::http::Client> client;
    std::shared_ptr<Approvals> approvals;
    std::function<void(const std::string& event, const core::OrderedJson& payload)> emit;
    // Raises the "approval" notification with the call's summary.
    std::function<void(const std::string& summary)> notify_approval;
};

// From the program's Env; the Approvals as they are when the call arrives.
RunnerEnv production_runner_env(const Env& shared);

// The whole road of one call. Blocks until its result is posted.
void bridge_handle_call(const RunnerEnv& env, const std::string& secret, const tools::ToolCall& call);
// Runs bridge_handle_call on a task of its own.
void start_call_task(RunnerEnv env, std::string secret, tools::ToolCall call);

// What the decision table says for a parsed call.
enum class Decision { Run, Approve, Refuse };
Decision decide(ApprovalMode mode, bool remembered, const tools::ToolCallView& view);

// The "agent://call" payload, keys in the page's order.
core::OrderedJson call_event_payload(const tools::ToolCallView& view, const std::string& state,
                                     const std::string& output, const std::optional<ToolImage>& image);

// The running-chat registry: a chat's calls must all use one root folder.
// admit: false when the chat runs with another folder.
bool bridge_running_admit(const std::string& chat, const std::string& root);
void bridge_running_release(const std::string& chat);
// The chat's count (tests).
uint64_t bridge_running_count(const std::string& chat);

// Folder paths equal byte for byte, or component by component.
bool same_folder(const std::string& a, const std::string& b);

}  // namespace bridge
