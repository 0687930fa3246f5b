#pragma once
// Runs the file, search and memory tools of one parsed call against the
// checked workspace root. Blocks; the runner calls it on the blocking pool.
#include <string>

#include "tools/file_tools.h"
#include "tools/parse.h"

namespace tools {

// Checks the workspace folder once more, then runs every request but Exec
// and BrowserRequest (those have runners of their own; given here they fail).
FileToolResult file_tools_run(const std::string& workspace, const ToolRequest& request);

}  // namespace tools
