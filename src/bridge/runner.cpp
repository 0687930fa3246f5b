#include "bridge/runner.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "browser/driver.h"
#include "workspace/paths.h"
#include "core/file_stat.h"
#include "core/runtime.h"
#include "core/system_path.h"
#include "core/text.h"
#include "notify/send.h"
#include "shell/shell.h"
#include "tools/exec.h"
#include "tools/file_tools.h"
#include "tools/run.h"

namespace bridge {

namespace {

using namespace std::chrono_literals;

constexpr auto kApprovalWait = 540s;

struct RunningChat {
    std::string chat;
    std::string folder;
    uint64_t count = 0;
};

std::mutex g_running_mutex;
std::vector<RunningChat> g_running;

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t i = 0;
    bool first = true;
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        std::string_view part = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        // Empty parts (doubled or trailing slashes) and "." after the start
        // are not components.
        if (!part.empty() && !(part == "." && !first)) out.push_back(part);
        first = false;
        if (slash == std::string_view::npos) break;
        i = slash + 1;
    }
    return out;
}

struct Outcome {
    bool ok = false;
    std::string output;
    std::optional<ToolImage> image;
};

Outcome run_request(const RunnerEnv& env, const workspace::WorkspaceFolders& folders, const tools::ToolRequest& request,
                    core::StopSignal& stop, const std::string& call_id) {
    if (auto* exec = std::get_if<tools::Exec>(&request)) {
        auto emit = env.emit;
        auto sink = [emit, call_id](const std::string& chunk) {
            core::OrderedJson payload;
            payload["call_id"] = call_id;
            payload["chunk"] = core::lossy_utf8(chunk);
            emit("agent://output", payload);
        };
        auto result = tools::exec_run(*exec, stop, sink, *env.clock);
        return {!result.failed, std::move(result.output), std::nullopt};
    }
    if (auto* browser_request = std::get_if<tools::BrowserRequest>(&request)) {
        auto result = browser::browser_run_tool(*browser_request, stop);
        if (!result) return {false, result.error(), std::nullopt};
        std::optional<ToolImage> image;
        if (result->image) image = ToolImage{std::move(result->image->data), std::move(result->image->mime)};
        return {true, std::move(result->text), std::move(image)};
    }
    auto ran = core::await_blocking([root = folders.root, request] { return tools::file_tools_run(root, request); },
                                    [](const char* what) {
                                        return fmt::format("The tool crashed: {}", what ? what : "unknown error");
                                    });
    auto result = ran ? std::move(ran).value() : tools::FileToolResult::failure(ran.error());
    if (result.ok) return {true, tools::cap_output(result.text), std::nullopt};
    return {false, std::move(result.text), std::nullopt};
}

}  // namespace

bool same_folder(const std::string& a, const std::string& b) {
    if (a == b) return true;
    if (a.starts_with('/') != b.starts_with('/')) return false;
    return components(a) == components(b);
}

bool bridge_running_admit(const std::string& chat, const std::string& root) {
    std::lock_guard lock(g_running_mutex);
    for (auto& entry : g_running) {
        if (entry.chat != chat) continue;
        if (!same_folder(entry.folder, root)) return false;
        ++entry.count;
        return true;
    }
    g_running.push_back({chat, root, 1});
    return true;
}

void bridge_running_release(const std::string& chat) {
    std::lock_guard lock(g_running_mutex);
    for (auto it = g_running.begin(); it != g_running.end(); ++it) {
        if (it->chat != chat) continue;
        if (--it->count == 0) g_running.erase(it);
        return;
    }
}

uint64_t bridge_running_count(const std::string& chat) {
    std::lock_guard lock(g_running_mutex);
    for (auto& entry : g_running)
        if (entry.chat == chat) return entry.count;
    return 0;
}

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
                                     const std::string& output, const std::optional<ToolImage>& image) {
    core::OrderedJson p;
    p["call_id"] = view.call_id;
    p["chat"] = view.chat;
    p["tool"] = view.tool;
    p["kind"] = std::string(tools::tool_kind_name(view.kind));
    p["summary"] = view.summary;
    p["detail"] = view.detail;
    p["lang"] = view.lang;
    p["outside"] = view.outside;
    p["cwd"] = view.cwd;
    p["memory"] = view.memory;
    p["state"] = state;
    p["output"] = output;
    p["image"] = image.has_value();
    if (image) {
        p["image_data"] = image->data;
        p["image_mime"] = image->mime;
    }
    return p;
}

void bridge_handle_call(const RunnerEnv& env, const std::string& secret, const tools::Call& call) {
    PostTarget target{env.api_base, env.client.get(), env.clock};
    auto post = [&](const std::string& status, const std::string& output,
                    const std::optional<tools::ToolCallView>& view = std::nullopt,
                    const std::optional<ToolImage>& image = std::nullopt) {
        bridge_post_result(target, secret, call.id, status, output, view, image);
    };
    auto emit_call = [&](const tools::ToolCallView& view, const std::string& state, const std::string& output,
                         const std::optional<ToolImage>& image = std::nullopt) {
        env.emit("agent://call", call_event_payload(view, state, output, image));
    };

    // 1-2. The project and workspace folders.
    if (call.project && core::trim(call.workspace).empty()) {
        post("error", "This project has no folder yet. Open the project edit screen and choose an existing folder.");
        return;
    }
    auto checked = tools::workspace_check_folder(call.workspace);
    if (!checked) {
        if (call.project && checked.error().find("does not exist") != std::string::npos) {
            post("error", fmt::format("The project folder {} does not exist on this computer. Open the project edit "
                                      "screen and choose an existing folder, then run the chat again.",
                                      call.workspace));
        } else {
            post("error", checked.error());
        }
        return;
    }
    workspace::WorkspaceFolders folders = std::move(checked).value();

    // 3. The one extra folder.
    std::string extra(core::trim(call.extra));
    if (!extra.empty()) {
        bool has_dotdot = false;
        for (auto part : components(extra))
            if (part == "..") has_dotdot = true;
        if (!extra.starts_with('/') || has_dotdot) {
            post("error", fmt::format("The extra folder {} must be a full path without '..'.", extra));
            return;
        }
        char resolved[PATH_MAX];
        auto name = core::system_path(extra);
        if (!name || !::realpath(*name, resolved)) {
            post("error", fmt::format("The extra folder {} of this chat does not exist on this computer. Change or "
                                      "remove the extra folder in the chat settings.",
                                      extra));
            return;
        }
        if (!core::is_directory(resolved)) {
            post("error", fmt::format("The extra folder {} is not a folder.", resolved));
            return;
        }
        folders.extras = {resolved};
    }

    // 4. Admission: every running call of a chat uses one root.
    if (!bridge_running_admit(call.chat, folders.root)) {
        post("error",
             "The project folder of this chat changed while it is running. Wait for the running steps to finish, "
             "then run it again.");
        return;
    }
    struct Release {
        const std::string& chat;
        ~Release() { bridge_running_release(chat); }
    } release{call.chat};

    // 5. Parse.
    auto parsed = tools::tools_parse_call(call, folders);
    if (!parsed) {
        post("error", parsed.error());
        return;
    }
    const tools::ToolCallView& view = parsed->view;

    // 6-8. Decide, and ask when the table says so.
    Approvals& approvals = *env.approvals;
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
            env.notify_approval(view.summary);
            auto outcome = approvals_wait(approvals, call.id, channel, deadline, *env.clock);
            if (outcome == WaitOutcome::Always) approvals_remember(approvals, view.chat, view.tool);
            if (outcome != WaitOutcome::Allow && outcome != WaitOutcome::Always) {
                std::string output =
                    outcome == WaitOutcome::Deny ? "" : "The user did not answer the approval request in time.";
                emit_call(view, "denied", output);
                post("denied", output, view);
                return;
            }
            break;
        }
        case Decision::Run: break;
    }

    // 9-12. Run, then tell the page and the API.
    emit_call(view, "running", "");
    auto stop = approvals.add_running(call.id);
    Outcome outcome = run_request(env, folders, parsed->request, *stop, call.id);
    approvals.end_running(call.id, stop);
    emit_call(view, outcome.ok ? "done" : "error", outcome.output, outcome.image);
    post(outcome.ok ? "ok" : "error", outcome.output, view, outcome.image);
}

void start_call_task(RunnerEnv env, std::string secret, tools::Call call) {
    core::spawn("tool-call", [env = std::move(env), secret = std::move(secret), call = std::move(call)] {
        bridge_handle_call(env, secret, call);
    });
}

RunnerEnv production_runner_env(const Env& shared) {
    RunnerEnv env;
    env.api_base = shared.api_base;
    env.client = shared.client;
    env.approvals = shared.approvals.get();
    env.emit = [](const std::string& event, const core::OrderedJson& payload) { shell::emit(event, payload); };
    env.notify_approval = [notifier = shared.notifier](const std::string& summary) {
        notify::notify_in_background(notifier, {notify::NotifyKind::Approval, "", summary, std::nullopt});
    };
    return env;
}

}  // namespace bridge
