#pragma once
// Runs one parsed request, whatever its kind: commands on the caller's
// thread with their output streamed, the file, search and memory tools on
// the blocking pool (after the workspace folder is checked once more when
// the call waited for approval), and browser calls on the program's browser
// sessions.
//
// THREAD-SAFETY: no state; any thread. Blocks until the request has ended.
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/handle.h"
#include "core/runtime.h"
#include "tools/exec.h"
#include "tools/file_tools.h"
#include "tools/memory.h"
#include "tools/outcome.h"
#include "tools/tool_call.h"
#include "workspace/paths.h"

namespace browser {
class BrowserSessions;
}

namespace tools {

struct RunEnv {
    core::Clock* clock = &core::real_clock();
    // A command's output as it comes (see OutputSink).
    OutputSink on_output;
    // Read when a browser call starts; an empty slot means the program is
    // ending, and the call ends as stopped.
    core::Handle<browser::BrowserSessions> browser_sessions;
    // The program's memory locks; never null.
    std::shared_ptr<MemoryLocks> memory_locks;
};

// Whether the call waited for the user between the check of its folders and
// its run: the workspace folder, which may have gone meanwhile, is then
// checked once more.
enum class WaitedForApproval { No, Yes };

ToolOutcome run_request(const RunEnv& env, const workspace::WorkspaceFolders& folders, const ToolRequest& request,
                        core::StopSignal& stop, WaitedForApproval waited = WaitedForApproval::Yes);

// The file, search and memory arms of run_request, on the caller's thread:
// checks the workspace folder once more when the call waited (else
// `workspace` is the root as checked), then runs the request. Blocks.
ToolOutcome file_tools_run(MemoryLocks& memory_locks, const std::string& workspace, const FileRequest& request,
                           WaitedForApproval waited = WaitedForApproval::Yes);

}  // namespace tools
