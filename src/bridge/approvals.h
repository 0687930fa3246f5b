#pragma once
// Where the page and the tool-call runner meet: each chat's approval mode,
// the remembered "always" answers, the calls waiting for the user and the
// calls running now. Memory only; it starts empty with the process.
//
// THREAD-SAFETY: thread-safe. Four maps, each behind its own lock, taken
// alone, briefly, and never across a wait: the runner waits on its one-shot
// channel or its StopSignal, never on a lock here.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/expected.h"
#include "core/json.h"
#include "core/runtime.h"
#include "tools/tool_call.h"

namespace bridge {

enum class ApprovalMode : uint8_t { Ask = 0, Auto = 1, Readonly = 2, Everything = 3 };
enum class ApprovalAnswer : uint8_t { Allow = 0, Always = 1, Deny = 2 };

std::string_view approval_mode_name(ApprovalMode mode);
std::string_view approval_answer_name(ApprovalAnswer answer);
// A name exactly as listed ("ask", ..., lower case) or {"name": null}.
// Errors are the record reader's choice texts.
core::Expected<ApprovalMode> read_approval_mode(const core::OrderedJson& value);
core::Expected<ApprovalAnswer> read_approval_answer(const core::OrderedJson& value);

using AnswerChannel = core::OneShot<ApprovalAnswer>;

// A call that waits for the user: its card and the sending end of its answer.
struct PendingApproval {
    tools::ToolCallView view;
    std::shared_ptr<AnswerChannel> answer;
};

// How a wait for the user's answer ended.
enum class WaitOutcome { Allow, Always, Deny, TimedOut, Closed };

class Approvals {
public:
    // ---- modes: a chat without an entry is "ask" ----
    void set_mode(const std::string& chat, ApprovalMode mode);
    ApprovalMode mode(const std::string& chat) const;

    // ---- remembered (chat, tool) pairs of "always" answers ----
    void remember(const std::string& chat, const std::string& tool);
    bool is_remembered(const std::string& chat, const std::string& tool) const;

    // ---- pending calls ----
    // Puts `view` under its call id and returns the channel to wait on. An
    // entry already there is replaced and its channel closed, so its waiter
    // sees Closed.
    std::shared_ptr<AnswerChannel> add_pending(const tools::ToolCallView& view);
    // Ends a wait on `channel`: closes it, so a later answer is refused,
    // and removes the call's entry when it still holds this channel (an
    // entry that replaced it stays).
    void end_pending(const std::string& call_id, const std::shared_ptr<AnswerChannel>& channel);
    // Removes the entry and sends the answer through it. True when the
    // waiter still listened and got it; false when there was no entry or
    // the waiter had given up.
    bool answer(const std::string& call_id, ApprovalAnswer answer);
    // Copies of the waiting calls' views, in no particular order.
    std::vector<tools::ToolCallView> pending_views() const;

    // ---- running calls ----
    // A new StopSignal under the call id (replacing any entry there).
    std::shared_ptr<core::StopSignal> add_running(const std::string& call_id);
    // Removes the entry when it still holds `signal`.
    void end_running(const std::string& call_id, const std::shared_ptr<core::StopSignal>& signal);
    // Signals the running call; false when no call runs under that id. The
    // entry stays until its runner ends it.
    bool stop_running(const std::string& call_id);

private:
    mutable std::mutex m_modes_mutex;
    std::map<std::string, ApprovalMode> m_modes;
    mutable std::mutex m_remembered_mutex;
    std::set<std::pair<std::string, std::string>> m_remembered;
    mutable std::mutex m_pending_mutex;
    std::map<std::string, PendingApproval> m_pending;
    mutable std::mutex m_running_mutex;
    std::map<std::string, std::shared_ptr<core::StopSignal>> m_running;
};

void approvals_set_mode(Approvals& approvals, const std::string& chat, ApprovalMode mode);
bool approvals_answer(Approvals& approvals, const std::string& call_id, ApprovalAnswer answer);
void approvals_remember(Approvals& approvals, const std::string& chat, const std::string& tool);

// The runner's whole wait for the user: waits on the channel that
// add_pending gave until an answer, its closing or `deadline`, then ends the
// pending entry (end_pending) whatever the outcome. Blocks.
WaitOutcome approvals_wait(Approvals& approvals, const std::string& call_id,
                           const std::shared_ptr<AnswerChannel>& channel, core::Clock::Time deadline,
                           core::Clock& clock = core::real_clock());

// agent_stop: denies a waiting call, else signals a running one.
bool approvals_stop(Approvals& approvals, const std::string& call_id);
// agent_pending's reply: an array of the waiting calls' views.
core::OrderedJson approvals_pending_json(const Approvals& approvals);

}  // namespace bridge
