#pragma once
// The parse of a tool call into its approval card and its runnable request,
// which checks the call's tool name and arguments. File edits are computed
// here, so the diff the user approves is the change that gets written.
//
// The parser reads the file system (paths, previews, test-runner markers)
// but never changes anything on disk. It holds no state: any thread, several
// calls at once. Blocks briefly on file reads.
#include "core/expected.h"
#include "tools/tool_call.h"
#include "workspace/paths.h"

namespace tools {

struct ParsedCall {
    ToolCallView view;
    ToolRequest request;
};

// Checks `call` against the chat's folders and builds its card and request,
// or returns the one English sentence that refuses it. Blocks briefly.
core::Expected<ParsedCall> tools_parse_call(const ToolCall& call, const workspace::WorkspaceFolders& folders);

}  // namespace tools
