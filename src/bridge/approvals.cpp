/*
 * Holds the approval rules for tool calls and the hand-off between a waiting call and the page
 * that answers it. Per-chat modes and remembered chat and tool pairs sit in their own maps; a
 * pending call is parked with an AnswerChannel by add_pending, the page answers through answer,
 * and approvals_wait blocks on that channel until an answer, a close or the deadline, then removes
 * its own entry with end_pending. Running calls register a StopSignal so approvals_stop can deny a
 * pending call or signal a running one. Each map has its own mutex, and no method holds two at
 * once.
 */
#include "bridge/approvals.h"

#include <array>
#include <optional>


namespace bridge {

namespace {

// The name order must match the enumerators' values: a name's index is cast to the enum and the
// enum indexes back into the array.
constexpr std::array<std::string_view, 4> MODE_NAMES = {"ask", "auto", "readonly", "everything"};
constexpr std::array<std::string_view, 3> ANSWER_NAMES = {"allow", "always", "deny"};

template <class E, size_t N>
core::Expected<E> read_named(const core::OrderedJson& value, const std::array<std::string_view, N>& names) {
    // read_choice yields a listed name; its index in the same array is the enum value, e.g.
    // "readonly" is 2.
    auto name = TRY(core::read_choice(value, names));
    for (size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<E>(i);
    return core::fail("unknown variant");  // read_choice accepts listed names only
}

}  // namespace

// at() throws for a value beyond the table instead of reading past it.
std::string_view approval_mode_name(ApprovalMode mode) { return MODE_NAMES.at(static_cast<size_t>(mode)); }
std::string_view approval_answer_name(ApprovalAnswer answer) { return ANSWER_NAMES.at(static_cast<size_t>(answer)); }

core::Expected<ApprovalMode> read_approval_mode(const core::OrderedJson& value) {
    return read_named<ApprovalMode>(value, MODE_NAMES);
}

core::Expected<ApprovalAnswer> read_approval_answer(const core::OrderedJson& value) {
    return read_named<ApprovalAnswer>(value, ANSWER_NAMES);
}

// ---- Approvals ----------------------------------------------------------

void Approvals::set_mode(const std::string& chat, ApprovalMode mode) {
    std::lock_guard lock(m_modes_mutex);
    m_modes[chat] = mode;
}

ApprovalMode Approvals::mode(const std::string& chat) const {
    std::lock_guard lock(m_modes_mutex);
    auto it = m_modes.find(chat);
    // A chat never set reads as Ask.
    return it == m_modes.end() ? ApprovalMode::Ask : it->second;
}

void Approvals::remember(const std::string& chat, const std::string& tool) {
    std::lock_guard lock(m_remembered_mutex);
    m_remembered.emplace(chat, tool);
}

bool Approvals::is_remembered(const std::string& chat, const std::string& tool) const {
    std::lock_guard lock(m_remembered_mutex);
    return m_remembered.contains({chat, tool});
}

std::shared_ptr<AnswerChannel> Approvals::add_pending(const tools::ToolCallView& view) {
    auto channel = AnswerChannel::make();
    std::shared_ptr<AnswerChannel> replaced;
    {
        std::lock_guard lock(m_pending_mutex);
        // One pending entry per call_id; a second add takes the older channel out here and closes
        // it once the lock is released.
        auto& slot = m_pending[view.call_id];
        replaced = std::move(slot.answer);
        slot = PendingApproval{view, channel};
    }
    // The replaced waiter ends as if its sender had been dropped.
    if (replaced) replaced->close();
    return channel;
}

void Approvals::end_pending(const std::string& call_id, const std::shared_ptr<AnswerChannel>& channel) {
    // Closed first: an answer that comes after the waiter gave up must fail,
    // not report success for a call that will never run.
    channel->close();
    std::lock_guard lock(m_pending_mutex);
    auto it = m_pending.find(call_id);
    // Erases only if the entry still holds this channel, so a waiter whose call_id was taken over
    // by a newer add_pending leaves the newer entry alone.
    if (it != m_pending.end() && it->second.answer == channel) m_pending.erase(it);
}

bool Approvals::answer(const std::string& call_id, ApprovalAnswer answer) {
    std::lock_guard lock(m_pending_mutex);
    auto it = m_pending.find(call_id);
    if (it == m_pending.end()) return false;
    // The entry goes before sending, so a second answer for the same call finds nothing and
    // returns false; otherwise send's result is returned.
    auto channel = std::move(it->second.answer);
    m_pending.erase(it);
    // Sending never waits, so it may happen under the lock.
    return channel && channel->send(answer);
}

std::vector<tools::ToolCallView> Approvals::pending_views() const {
    std::lock_guard lock(m_pending_mutex);
    std::vector<tools::ToolCallView> views;
    // Returns copies, so callers read them without holding the lock.
    views.reserve(m_pending.size());
    for (const auto& [id, entry] : m_pending) views.push_back(entry.view);
    return views;
}

std::shared_ptr<core::StopSignal> Approvals::add_running(const std::string& call_id) {
    auto signal = std::make_shared<core::StopSignal>();
    std::lock_guard lock(m_running_mutex);
    // A second registration of the same call_id replaces the signal; end_running for the older one
    // then leaves the newer alone.
    m_running[call_id] = signal;
    return signal;
}

void Approvals::end_running(const std::string& call_id, const std::shared_ptr<core::StopSignal>& signal) {
    std::lock_guard lock(m_running_mutex);
    auto it = m_running.find(call_id);
    if (it != m_running.end() && it->second == signal) m_running.erase(it);
}

bool Approvals::stop_running(const std::string& call_id) {
    std::shared_ptr<core::StopSignal> signal;
    {
        std::lock_guard lock(m_running_mutex);
        auto it = m_running.find(call_id);
        if (it == m_running.end()) return false;
        signal = it->second;
    }
    // Outside the lock: a listener may run on this thread.
    signal->notify();
    return true;
}

// ---- operations ---------------------------------------------------------

void approvals_set_mode(Approvals& approvals, const std::string& chat, ApprovalMode mode) {
    approvals.set_mode(chat, mode);
}

bool approvals_answer(Approvals& approvals, const std::string& call_id, ApprovalAnswer answer) {
    return approvals.answer(call_id, answer);
}

void approvals_remember(Approvals& approvals, const std::string& chat, const std::string& tool) {
    approvals.remember(chat, tool);
}

WaitOutcome approvals_wait(Approvals& approvals, const std::string& call_id,
                           const std::shared_ptr<AnswerChannel>& channel, core::Clock::Time deadline,
                           core::Clock& clock) {
    std::optional<ApprovalAnswer> got;
    // Order matters: wait, then end_pending closes the channel and drops the entry, then one look
    // that cannot block (deadline Time::min) catches an answer sent before the close.
    auto status = channel->wait_until(got, deadline, clock);
    // Runs on every outcome, so no pending entry outlives its waiter.
    approvals.end_pending(call_id, channel);
    // An answer that slipped in between the time-out and the closing was
    // reported to the page as delivered: honour it.
    if (status != core::WaitStatus::Value &&
        channel->wait_until(got, core::Clock::Time::min(), clock) == core::WaitStatus::Value)
        status = core::WaitStatus::Value;
    switch (status) {
        case core::WaitStatus::Value:
            switch (*got) {
                case ApprovalAnswer::Allow: return WaitOutcome::Allow;
                case ApprovalAnswer::Always: return WaitOutcome::Always;
                case ApprovalAnswer::Deny: return WaitOutcome::Deny;
            }
            // Reached only for an answer value outside the three enumerators, which is treated as
            // a denial.
            return WaitOutcome::Deny;
        case core::WaitStatus::Closed: return WaitOutcome::Closed;
        case core::WaitStatus::TimedOut:
        // A stop and a time-out are reported alike.
        case core::WaitStatus::Stopped: break;
    }
    return WaitOutcome::TimedOut;
}

bool approvals_stop(Approvals& approvals, const std::string& call_id) {
    // A pending call is denied first; only a call not waiting for approval is signalled as
    // running, and an id known to neither gives false.
    if (approvals.answer(call_id, ApprovalAnswer::Deny)) return true;
    return approvals.stop_running(call_id);
}

core::OrderedJson approvals_pending_json(const Approvals& approvals) {
    auto list = core::OrderedJson::array();
    // Serialised in the order pending_views returns.
    for (const auto& view : approvals.pending_views()) list.push_back(tools::tool_call_view_json(view));
    return list;
}

}  // namespace bridge
