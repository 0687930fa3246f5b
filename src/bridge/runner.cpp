#include "bridge/runner.h"

#include <memory>

#include <fmt/format.h>

#include "core/runtime.h"
#include "core/text.h"
#include "tools/parse.h"
#include "tools/run.h"
#include "workspace/folders.h"

namespace bridge {

namespace {

using namespace std::chrono_literals;

constexpr auto kApprovalWait = 540s;

// One received call with what it runs with.
struct HandleCall {
    Env env;
    std::string secret;
    tools::ToolCall call;
    void operator()() const { bridge_handle_call(env, secret, call); }
};

}  // namespace

Decision decide(ApprovalMode mode, bool remembered, const tools::ToolCallView& view) {
    bool writes = view.kind == tools::ToolKind::Write || view.kind == tools::ToolKind::Exec;
    if (mode == ApprovalMode::Everything) return Decision::Run;
    if (!view.memory && !view.outside) {
        switch (mode) {
            case ApprovalMode::Ask: return writes && !remembered ? Decision::Approve : Decision::Run;
            case ApprovalMode::Auto: return Decision::Run;
            case ApprovalMode::Readonly: return writes ? Decision::Refuse : Decision::Run;
            default: return Decision::Run;
        }
    }
    if (view.memory && !view.outside) return mode == ApprovalMode::Readonly ? Decision::Approve : Decision::Run;
    // Outside the folders (with or without memory).
    if (mode == ApprovalMode::Readonly) return writes ? Decision::Refuse : Decision::Approve;
    return Decision::Approve;
}

core::OrderedJson call_event_payload(const tools::ToolCallView& view, const std::string& state,
                                     const std::string& output, const std::optional<tools::ToolImage>& image) {
    core::OrderedJson p = tools::tool_call_view_json(view);
    p["state"] = state;
    p["output"] = output;
    p["image"] = image.has_value();
    if (image) {
        p["image_data"] = image->data;
        p["image_mime"] = image->mime;
    }
    return p;
}

void bridge_handle_call(const Env& env, const std::string& secret, const tools::ToolCall& call) {
    // The states as the call arrives. Not the browser sessions: tools::RunEnv
    // reads their handle when a browser call starts, so that a call waiting
    // for approval does not keep them (and their browsers) alive at exit.
    const std::shared_ptr<Approvals> approvals_state = env.approvals.get();
    const std::shared_ptr<RunningChats> running_state = env.running.get();
    const std::shared_ptr<tools::MemoryLocks> memory_locks = env.memory_locks.get();
    PostTarget target{env.api_base, env.client.get(), env.clock};
    auto post = [&](const std::string& status, const std::string& output,
                    const std::optional<tools::ToolCallView>& view = std::nullopt,
                    const std::optional<tools::ToolImage>& image = std::nullopt) {
        bridge_post_result(target, secret, call.id, status, output, view, image);
    };
    auto emit_call = [&](const tools::ToolCallView& view, const std::string& state, const std::string& output,
                         const std::optional<tools::ToolImage>& image = std::nullopt) {
        env.emit("agent://call", call_event_payload(view, state, output, image));
    };

    // The chat's folders.
    auto checked = workspace::workspace_chat_folders(call.workspace, call.extra, call.project);
    if (!checked) {
        post("error", checked.error());
        return;
    }
    const workspace::WorkspaceFolders& folders = *checked;

    // Admit: every running call of a chat uses one root.
    RunningChats& running = *running_state;
    if (!running.admit(call.chat, folders.root)) {
        post("error",
             "The project folder of this chat changed while it is running. Wait for the running steps to finish, "
             "then run it again.");
        return;
    }
    struct Release {
        RunningChats& running;
        const std::string& chat;
        ~Release() { running.release(chat); }
    } release{running, call.chat};

    // Parse.
    auto parsed = tools::tools_parse_call(call, folders);
    if (!parsed) {
        post("error", parsed.error());
        return;
    }
    const tools::ToolCallView& view = parsed->view;

    // Decide, and approve when the table says so.
    Approvals& approvals = *approvals_state;
    tools::WaitedForApproval waited = tools::WaitedForApproval::No;
    switch (decide(approvals.mode(view.chat), approvals.is_remembered(view.chat, view.tool), view)) {
        case Decision::Refuse: {
            const std::string output =
                "The user set this conversation to read-only, so nothing may be changed or run. Explain what you "
                "would do instead.";
            emit_call(view, "denied", output);
            post("denied", output, view);
            return;
        }
        case Decision::Approve: {
            emit_call(view, "pending", "");
            auto channel = approvals.add_pending(view);
            auto deadline = env.clock->now() + kApprovalWait;
            env.notify({notify::NotifyKind::Approval, "", view.summary, std::nullopt});
            auto outcome = approvals_wait(approvals, call.id, channel, deadline, *env.clock);
            if (outcome == WaitOutcome::Always) approvals_remember(approvals, view.chat, view.tool);
            if (outcome != WaitOutcome::Allow && outcome != WaitOutcome::Always) {
                std::string output =
                    outcome == WaitOutcome::Deny ? "" : "The user did not answer the approval request in time.";
                emit_call(view, "denied", output);
                post("denied", output, view);
                return;
            }
            waited = tools::WaitedForApproval::Yes;
            break;
        }
        case Decision::Run: break;
    }

    // Run, then post.
    emit_call(view, "running", "");
    // The tools' own input, made here only. The sink owns what it uses: a
    // reader may outlive the run.
    tools::RunEnv run_env{.clock = env.clock,
                          .on_output =
                              [emit = env.emit, call_id = call.id](std::string_view chunk) {
                                  core::OrderedJson payload;
                                  payload["call_id"] = call_id;
                                  payload["chunk"] = core::lossy_utf8(chunk);
                                  emit("agent://output", payload);
                              },
                          .browser_sessions = env.browser_sessions,
                          .memory_locks = memory_locks};
    auto stop = approvals.add_running(call.id);
    tools::ToolOutcome outcome = tools::run_request(run_env, folders, parsed->request, *stop, waited);
    approvals.end_running(call.id, stop);
    emit_call(view, outcome.ok ? "done" : "error", outcome.output, outcome.image);
    post(outcome.ok ? "ok" : "error", outcome.output, view, outcome.image);
}

void start_call_task(Env env, std::string secret, tools::ToolCall call) {
    // On the blocking pool: an idle thread there wakes at once, where a new
    // thread would first have to be made and, on a busy machine, wait its
    // turn as a newcomer; the file tools then run in place (run_on_pool).
    // Shared rather than copied into the pool's task: the env and the call
    // stay where they are, should the call have to run here after all.
    auto handle = std::make_shared<const HandleCall>(std::move(env), std::move(secret), std::move(call));
    // With no thread to be had, the call still runs, on the loop's own.
    if (!core::blocking_detached([handle] { (*handle)(); })) (*handle)();
}

}  // namespace bridge
