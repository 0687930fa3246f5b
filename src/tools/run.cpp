#include "tools/run.h"

#include <fmt/format.h>

#include "browser/driver.h"
#include "tools/memory.h"
#include "tools/search.h"
#include "workspace/folders.h"

namespace tools {

FileToolResult file_tools_run(MemoryLocks& memory_locks, const std::string& workspace, const ToolRequest& request) {
    // The folder may have gone while the call waited for approval.
    auto checked = workspace::workspace_check_folder(workspace);
    if (!checked) return FileToolResult::failure(checked.error());
    const std::string& root = checked->root;
    if (auto* r = std::get_if<ReadFile>(&request)) return read_file_tool(root, r->path, r->offset, r->limit);
    if (auto* w = std::get_if<WriteFile>(&request)) return write_file_tool(w->path, w->content, w->within);
    if (auto* e = std::get_if<EditFile>(&request))
        return edit_file_tool(root, e->path, e->current, e->updated, e->replacements, e->within);
    if (auto* l = std::get_if<ListDir>(&request)) return list_dir_tool(root, l->path);
    if (auto* g = std::get_if<Glob>(&request)) return glob_tool(root, g->path, g->pattern);
    if (auto* g = std::get_if<Grep>(&request)) return grep_tool(root, g->path, g->pattern, g->glob, g->ignore_case);
    if (auto* s = std::get_if<SaveMemory>(&request))
        return memory_save(memory_locks, root, s->slug, s->title, s->description, s->content);
    if (auto* f = std::get_if<ForgetMemory>(&request)) return memory_forget(memory_locks, root, f->slug);
    return FileToolResult::failure("This tool does not run here.");
}

ToolOutcome run_request(const RunEnv& env, const workspace::WorkspaceFolders& folders, const ToolRequest& request,
                        core::StopSignal& stop) {
    if (auto* exec = std::get_if<Exec>(&request)) {
        auto result = exec_run(*exec, stop, env.on_output, *env.clock);
        return {!result.failed, std::move(result.output), std::nullopt};
    }
    if (auto* browser_request = std::get_if<BrowserRequest>(&request)) {
        auto sessions = env.browser_sessions.get();
        if (!sessions) return {false, "[stopped by the user]", std::nullopt};
        auto result = browser::browser_run_tool(*sessions, *browser_request, stop);
        if (!result) return {false, result.error(), std::nullopt};
        std::optional<ToolImage> image;
        if (result->image) image = ToolImage{std::move(result->image->data), std::move(result->image->mime)};
        return {true, std::move(result->text), std::move(image)};
    }
    auto ran = core::run_on_pool(
        [locks = env.memory_locks, root = folders.root, request] { return file_tools_run(*locks, root, request); },
        [](const char* what) { return fmt::format("The tool crashed: {}", what ? what : "unknown error"); });
    auto result = ran ? std::move(ran).value() : FileToolResult::failure(ran.error());
    if (result.ok) return {true, cap_output(result.text), std::nullopt};
    return {false, std::move(result.text), std::nullopt};
}

}  // namespace tools
