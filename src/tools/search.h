#pragma once
// The glob and grep tools: arms of file_tools_run. Both walk the search path
// with the shared walker (ignore files honoured, ".git" and "node_modules"
// never entered) and bound what they report.
//
// Paths in the output are display_path(root, path). Each function blocks;
// run it on the blocking pool. Both list folders, and grep searches files,
// on helpers borrowed from that pool (as many as the machine has
// processors), all done before they return; the results are those of a walk
// on one thread. No state is kept: any thread, several at once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "tools/file_tools.h"

namespace tools {

inline constexpr size_t GLOB_SHOWN = 500;                        // files listed by glob
inline constexpr size_t GREP_SHOWN = 300;                        // lines listed by grep
inline constexpr uint64_t GREP_FILE_LIMIT = 2 * 1024 * 1024;     // larger files are skipped
inline constexpr size_t BINARY_PROBE = 8000;                     // bytes checked for a zero byte
inline constexpr size_t GREP_LINE_CHARS = 300;                   // characters shown of a line
inline constexpr int64_t REGEX_PROGRAM_LIMIT = 4 * 1024 * 1024;  // compiled size

// How grep searches the files of a folder: in batches of files handed over
// in walk order, each searched on a worker; when the walk must wait for a
// batch whose worker has held it for 10 ms by `clock`, it searches the batch
// too and the first result wins.
struct GrepRun {
    unsigned threads = 0;          // workers; 0: as many as the machine has processors
    core::Clock* clock = nullptr;  // null: the real clock
    // Called with nothing held: on the walk's thread once it handed batch
    // `batch` over, and on the thread about to search it or done with it;
    // `rescue` marks the walk's search of a batch a worker holds. Lets a
    // test hold a worker and take the rescue on purpose.
    enum class Step : uint8_t { Handed, Searching, Searched };
    std::function<void(Step, uint64_t batch, bool rescue)> hook;
};

// Regular files below `path` whose glob_candidate_path matches `pattern`:
// the first 500 the walk meets, sorted by their bytes, then
// "\n[{} more not shown; narrow the pattern]" when more matched; "No files
// match." when none (or the path is missing). Not ok only for
// "Bad glob pattern: {}".
ToolOutcome glob_tool(std::string_view root, const std::string& path, std::string_view pattern);

// Lines matching the regular expression `pattern` (RE2 syntax, Unicode;
// case-insensitive with `ignore_case`) in `path` (a regular file) or in the
// regular files below it, as "{display path}:{line}: {text}", in walk order,
// at most 300, then "\n[stopped at 300 matches; narrow the search]" when
// there were more; "No matches." when none. `glob` (may be empty) filters
// the files; a filter without "/" applies at any depth. Files above 2 MiB,
// unreadable or binary (a zero among the first 8000 bytes) are skipped
// silently; only regular files are ever opened for reading. Not ok for
// "Bad regular expression: {}" and "Bad glob pattern: {}".
// `how` shares the search out; its defaults are the program's.
ToolOutcome grep_tool(std::string_view root, const std::string& path, std::string_view pattern, std::string_view glob,
                      bool ignore_case, const GrepRun& how = {});

}  // namespace tools
