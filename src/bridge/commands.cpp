/*
 * Builds the bridge's page commands. Each row pairs a command name and run mode with a body bound
 * to state through with_state. The three device commands take the whole Env, wait for the device
 * store and reply with a fresh agent_info, so the page sees the link state after the change. The
 * four approval commands take only the Approvals handle. They read their arguments first, then
 * resolve the handle through registry and hand the work to the approvals_ helpers.
 */
#include "bridge/commands.h"

#include "bridge/agent_info.h"
#include "bridge/approvals.h"
#include "bridge/device_link.h"
#include "notify/notifier.h"
#include "notify/watch.h"

namespace bridge {

namespace {

using commands::Args;

// A task: at start-up it waits until the setup hook's device store has
// loaded (the keyring may take a while to answer).
core::Expected<core::OrderedJson> agent_info(const Env& env, const Args&) {
    (void)env.device_store.wait();
    return agent_info_json(agent_info_build(env));
}

core::Expected<core::OrderedJson> agent_link(const Env& env, const Args& args) {
    auto token = TRY(args.string("token"));
    TRY(device_link(production_link_env(env), token));
    return agent_info_json(agent_info_build(env));
}

core::Expected<core::OrderedJson> agent_unlink(const Env& env, const Args& args) {
    // The token is optional: without it device_unlink makes no server request but still forgets
    // the device locally.
    auto token = TRY(args.opt_string("token"));
    device_unlink(production_link_env(env), token);
    // After the unlink, file watchers are stopped and the notifier's remembered messages are
    // dropped. An empty handle for either just skips that step.
    if (auto watchers = env.watchers.get()) watchers->stop_all();
    if (auto notifier = env.notifier.get()) notifier->forget_messages();
    return agent_info_json(agent_info_build(env));
}

// Filled at start-up before any command can run; an empty handle means the
// program is shutting down or a test forgot it.
core::Expected<std::shared_ptr<Approvals>> registry(const core::Handle<Approvals>& handle) {
    auto approvals = handle.get();
    if (!approvals) return core::fail("Approvals are not available.");
    return approvals;
}

// The readers are wrapped once in std::function for Args::value. A bad "mode" or "answer" fails
// with the reader's choice text before the Approvals handle is even looked up.
const std::function<core::Expected<ApprovalMode>(const core::OrderedJson&)> MODE_READER = read_approval_mode;
const std::function<core::Expected<ApprovalAnswer>(const core::OrderedJson&)> ANSWER_READER = read_approval_answer;

core::Expected<core::OrderedJson> agent_set_mode(const core::Handle<Approvals>& handle, const Args& args) {
    auto chat = TRY(args.string("chat"));
    auto mode = TRY(args.value<ApprovalMode>("mode", MODE_READER));
    auto approvals = TRY(registry(handle));
    approvals_set_mode(*approvals, chat, mode);
    return core::OrderedJson(nullptr);
}

core::Expected<core::OrderedJson> agent_decide(const core::Handle<Approvals>& handle, const Args& args) {
    auto call_id = TRY(args.string("callId"));
    auto answer = TRY(args.value<ApprovalAnswer>("answer", ANSWER_READER));
    auto approvals = TRY(registry(handle));
    // The reply is true only when a waiter received the answer. An unknown or already finished
    // call id gives false, not an error.
    return core::OrderedJson(approvals_answer(*approvals, call_id, answer));
}

core::Expected<core::OrderedJson> agent_stop(const core::Handle<Approvals>& handle, const Args& args) {
    auto call_id = TRY(args.string("callId"));
    auto approvals = TRY(registry(handle));
    // The boolean from approvals_stop goes to the page as is: false when the id is neither waiting
    // nor running.
    return core::OrderedJson(approvals_stop(*approvals, call_id));
}

core::Expected<core::OrderedJson> agent_pending(const core::Handle<Approvals>& handle, const Args&) {
    auto approvals = TRY(registry(handle));
    return approvals_pending_json(*approvals);
}

}  // namespace

std::vector<commands::Command> page_commands(const Env& env) {
    using commands::RunMode;
    using commands::with_state;
    // Task rows are those whose bodies can block on the device store, the keyring or the network.
    // The approval rows run inline.
    return {
        {"agent_info", RunMode::Task, with_state(env, agent_info)},
        {"agent_link", RunMode::Task, with_state(env, agent_link)},
        {"agent_unlink", RunMode::Task, with_state(env, agent_unlink)},
        {"agent_set_mode", RunMode::Inline, with_state(env.approvals, agent_set_mode)},
        {"agent_decide", RunMode::Inline, with_state(env.approvals, agent_decide)},
        {"agent_stop", RunMode::Inline, with_state(env.approvals, agent_stop)},
        {"agent_pending", RunMode::Inline, with_state(env.approvals, agent_pending)},
    };
}

}  // namespace bridge
