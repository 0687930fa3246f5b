/*
 * Runs one parsed tool request by visiting its variant with one lambda per kind. Commands go to
 * exec_run with the caller's stop signal and output sink. Browser requests go to the program's
 * browser sessions. File, search and memory requests run on the blocking pool through
 * file_tools_run. Overloaded merges the lambdas into one visitor. The FileToolRequest concept lets
 * one generic arm take every kind that converts to FileRequest, so those kinds need no lambda of
 * their own in run_request.
 */
#include "tools/run.h"

#include <concepts>
#include <variant>

#include <fmt/format.h>

#include "browser/driver.h"
#include "tools/memory.h"
#include "tools/search.h"
#include "workspace/folders.h"

namespace tools {

namespace {

// One arm per request kind: std::visit refuses a kind no arm takes.
template <class... Arms>
struct Overloaded : Arms... {
    using Arms::operator()...;
};
// The deduction guide lets Overloaded{...} be built straight from lambdas, deducing each arm's
// type from its argument.
template <class... Arms>
Overloaded(Arms...) -> Overloaded<Arms...>;

// The kinds file_tools_run runs.
template <class T>
concept FileToolRequest = std::constructible_from<FileRequest, const T&>;

}  // namespace

ToolOutcome file_tools_run(MemoryLocks& memory_locks, const std::string& workspace, const FileRequest& request,
                           WaitedForApproval waited) {
    std::string root = workspace;
    if (waited == WaitedForApproval::Yes) {
        // The folder may have gone while the call waited for approval.
        auto checked = workspace::workspace_check_folder(workspace);
        if (!checked) return ToolOutcome::failure(checked.error());
        // From here every arm uses the root as the check returned it, not the string the caller
        // passed.
        root = std::move(checked->root);
    }
    return std::visit(Overloaded{
                          [&](const ReadFile& r) { return read_file_tool(root, r.path, r.offset, r.limit); },
                          [&](const WriteFile& w) { return write_file_tool(w.path, w.content, w.within); },
                          [&](const EditFile& e) {
                              return edit_file_tool(root, e.path, e.current, e.updated, e.replacements, e.within);
                          },
                          [&](const ListDir& l) { return list_dir_tool(root, l.path); },
                          [&](const Glob& g) { return glob_tool(root, g.path, g.pattern); },
                          [&](const Grep& g) { return grep_tool(root, g.path, g.pattern, g.glob, g.ignore_case); },
                          [&](const SaveMemory& s) {
                              return memory_save(memory_locks, root, s.slug, s.title, s.description, s.content);
                          },
                          [&](const ForgetMemory& f) { return memory_forget(memory_locks, root, f.slug); },
                      },
                      request);
}

ToolOutcome run_request(const RunEnv& env, const workspace::WorkspaceFolders& folders, const ToolRequest& request,
                        core::StopSignal& stop, WaitedForApproval waited) {
    return std::visit(Overloaded{
                          [&](const Exec& exec) { return exec_run(exec, stop, env.on_output, *env.clock); },
                          [&](const browser::BrowserRequest& browser_request) {
                              // The handle is read when each browser call starts, so a call begun
                              // while the program ends returns at once as stopped.
                              auto sessions = env.browser_sessions.get();
                              if (!sessions) return ToolOutcome::failure("[stopped by the user]");
                              auto result = browser::browser_run_tool(*sessions, browser_request, stop);
                              if (!result) return ToolOutcome::failure(result.error());
                              std::optional<ToolImage> image;
                              // A result without an image leaves the outcome's image empty.
                              if (result->image)
                                  image = ToolImage{std::move(result->image->data), std::move(result->image->mime)};
                              return ToolOutcome::success(std::move(result->text), std::move(image));
                          },
                          [&](const FileToolRequest auto& file_request) {
                              // Every capture is by value: the shared pointer keeps the locks
                              // alive, and the root and the converted FileRequest are copied, so
                              // the pooled task holds no reference into the caller's frame.
                              auto ran = core::run_on_pool(
                                  [locks = env.memory_locks, root = folders.root, request = FileRequest(file_request),
                                   waited] { return file_tools_run(*locks, root, request, waited); },
                                  [](const char* what) {
                                      // A null description falls back to "unknown error" in the
                                      // failure text.
                                      return fmt::format("The tool crashed: {}", what ? what : "unknown error");
                                  });
                              // An error from the pool becomes the outcome; otherwise the tool's
                              // own outcome, success or failure, is returned.
                              if (!ran) return ToolOutcome::failure(ran.error());
                              // Only successful output is capped; a failure's text passes through
                              // unchanged.
                              if (ran->ok) ran->output = cap_output(ran->output);
                              return std::move(ran).value();
                          },
                      },
                      request);
}

}  // namespace tools
