#pragma once
// The glob and grep tools: arms of file_tools_run. Both walk the search path
// with the shared walker (ignore files honoured, ".git" and "node_modules"
// never entered) and bound what they report.
//
// Paths in the output are display_path(root, path). Each function blocks;
// run it on the blocking pool. Both list folders, and grep searches files,
// on helper threads of their own (as many as the machine has processors),
// all joined before they return; the results are those of a walk on one
// thread. No state is kept: any thread, several at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/file_tools.h"

namespace tools {

inline constexpr size_t GLOB_SHOWN = 500;             // files listed by glob
inline constexpr size_t GREP_SHOWN = 300;             // lines listed by grep
inline constexpr uint64_t GREP_FILE_LIMIT = 2 * 1024 * 1024;  // larger files are skipped
inline constexpr size_t BINARY_PROBE = 8000;          // bytes checked for a zero byte
inline constexpr size_t GREP_LINE_CHARS = 300;        // characters shown of a line
inline constexpr int64_t REGEX_PROGRAM_LIMIT = 4 * 1024 * 1024;  // compiled size

// Regular files below `path` whose glob_candidate_path matches `pattern`:
// the first 500 the walk meets, sorted by their bytes, then
// "\n[{} more not shown; narrow the pattern]" when more matched; "No files
// match." when none (or the path is missing). Not ok only for
// "Bad glob pattern: {}".
FileToolResult glob_tool(std::string_view root, const std::string& path, std::string_view pattern);

// Lines matching the regular expression `pattern` (RE2 syntax, Unicode;
// case-insensitive with `ignore_case`) in `path` (a regular file) or in the
// regular files below it, as "{display path}:{line}: {text}", in walk order,
// at most 300, then "\n[stopped at 300 matches; narrow the search]" when
// there were more; "No matches." when none. `glob` (may be empty) filters
// the files; a filter without "/" applies at any depth. Files above 2 MiB,
// unreadable or binary (a zero among the first 8000 bytes) are skipped
// silently; only regular files are ever opened for reading. Not ok for
// "Bad regular expression: {}" and "Bad glob pattern: {}".
FileToolResult grep_tool(std::string_view root, const std::string& path, std::string_view pattern,
                         std::string_view glob, bool ignore_case);

}  // namespace tools
