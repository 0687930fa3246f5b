#pragma once
// The folder family: the page commands that work with the user's workspace
// folder before any tool call, whether a typed path names a usable folder,
// the native folder chooser, and the project's instructions and memory index.
//
// THREAD-SAFETY: the command bodies run as tasks on worker threads and hand
// their file-system and dialog work to the blocking pool; the helpers marked
// "Blocks." may run on any thread but the main thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "commands/command.h"
#include "core/expected.h"
#include "core/json.h"

namespace app {

// The chooser's title (Persian for "choose the working folder").
extern const char* const PICK_FOLDER_TITLE;

// "ok", "not_folder", "missing" or "invalid" for a path as the page typed it:
// trimmed, absolute only, nothing expanded; links followed. Blocks.
std::string workspace_path_status(std::string_view path);

// The native folder chooser; the chosen folder as text (lossy UTF-8), or
// nothing on cancel. Blocks until the dialog closes; never the main thread.
std::optional<std::string> workspace_pick_folder_dialog();

// Page command bodies. Each waits for the blocking pool.
// Error: "Checking the folder failed: {}".
core::Expected<core::OrderedJson> agent_path_status(const std::string& path);
// Answers the path or null; never fails.
core::Expected<core::OrderedJson> agent_pick_folder();
// {instructions_file, instructions, memory_index, memories}. Errors: "No
// workspace folder is selected.", the folder check's sentence, "Reading the
// project context failed: {}".
core::Expected<core::OrderedJson> agent_project_context(const std::string& workspace);

// agent_path_status, agent_pick_folder and agent_project_context (tasks).
std::vector<commands::Command> folder_commands(const States& states);

}  // namespace app
