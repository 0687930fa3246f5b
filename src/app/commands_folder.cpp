/*
 * Answers three page commands: the kind of a path, a folder picker, and a workspace's project
 * context. Each agent_* function runs its blocking work with core::run_on_pool and turns the
 * result into JSON or a failure sentence. abnormal_end supplies that sentence when a task ends
 * without a reason. The Args wrappers only read their string argument before calling these.
 */
#include "app/commands_folder.h"

#include <exception>
#include <future>

#include <fmt/format.h>

#include "core/file_stat.h"
#include "core/runtime.h"
#include "core/text.h"
#include "shell/shell.h"
#include "tools/memory.h"

namespace app {

// One zero-width non-joiner (U+200C) after the first word: 49 bytes.
const char* const PICK_FOLDER_TITLE = "پوشه\u200cی کاری را انتخاب کنید";

namespace {

using commands::Args;

// Why a blocking task ended without a value, for the command's sentence.
std::string abnormal_end(const char* what) { return what ? what : "the task stopped abnormally"; }

core::Expected<core::OrderedJson> path_status(const Args& args) {
    auto path = TRY(args.string("path"));
    return agent_path_status(path);
}

core::Expected<core::OrderedJson> pick_folder(const Args&) { return agent_pick_folder(); }

core::Expected<core::OrderedJson> project_context(const Args& args) {
    auto workspace = TRY(args.string("workspace"));
    return agent_project_context(workspace);
}

}  // namespace

// The path is trimmed first, and only absolute paths are looked up. "  /etc/hosts " gives
// "not_folder" and "rel" gives "invalid"; any failed stat gives "missing".
std::string workspace_path_status(std::string_view path) {
    const std::string trimmed(core::trim(path));
    if (trimmed.empty() || trimmed.front() != '/') return "invalid";
    auto st = core::file_stat(trimmed);
    if (!st) return "missing";
    return st->kind == core::FileKind::Directory ? "ok" : "not_folder";
}

std::optional<std::string> workspace_pick_folder_dialog() {
    auto chosen = shell::pick_folder(PICK_FOLDER_TITLE);
    if (!chosen) return std::nullopt;
    // The chosen path is passed through core::lossy_utf8 before it becomes a JSON string.
    return core::lossy_utf8(*chosen);
}

core::Expected<core::OrderedJson> agent_path_status(const std::string& path) {
    auto status = core::run_on_pool([path] { return workspace_path_status(path); }, abnormal_end);
    if (!status) return core::fail(fmt::format("Checking the folder failed: {}", status.error()));
    return core::OrderedJson(*status);
}

core::Expected<core::OrderedJson> agent_pick_folder() {
    auto chosen = core::run_on_pool([] { return workspace_pick_folder_dialog(); }, abnormal_end);
    // A failed task and a cancelled dialog both answer null, not an error.
    if (!chosen || !*chosen) return core::OrderedJson(nullptr);
    return core::OrderedJson(**chosen);
}

core::Expected<core::OrderedJson> agent_project_context(const std::string& workspace) {
    // A blank or whitespace-only workspace is refused before any work reaches the pool.
    if (core::trim(workspace).empty()) return core::fail("No workspace folder is selected.");
    auto loaded = core::run_on_pool([workspace] { return tools::memory_load_context(workspace); }, abnormal_end);
    if (!loaded) return core::fail(fmt::format("Reading the project context failed: {}", loaded.error()));
    // There are two failure layers here: the outer one from the pool, the inner one from
    // memory_load_context.
    core::Expected<tools::ProjectContext>& context = *loaded;
    if (!context) return core::fail(context.error());
    core::OrderedJson reply = core::OrderedJson::object();
    reply["instructions_file"] = context->instructions_file;
    reply["instructions"] = context->instructions;
    reply["memory_index"] = context->memory_index;
    reply["memories"] = context->memories;
    return reply;
}

// All three run as RunMode::Task; the States argument is not used.
std::vector<commands::Command> folder_commands(const States&) {
    using commands::RunMode;
    return {
        {"agent_path_status", RunMode::Task, path_status},
        {"agent_pick_folder", RunMode::Task, pick_folder},
        {"agent_project_context", RunMode::Task, project_context},
    };
}

}  // namespace app
