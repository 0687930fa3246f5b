#pragma once
// The file tools (read_file, write_file, edit_file, list_dir) and the file
// helpers the parser, the search tools and project memory share.
//
// What the check judged is what a tool uses: a path (resolved by the
// parser) is opened again through the folder it was judged inside (the
// workspace root when it lies there, else "/") in a lookup that follows no
// symbolic link (workspace::tools_open_place, tools_open_path); a file is
// looked at and then opened relative to the folder that holds it, never
// following a link there either. A folder or file swapped for a link after
// the check makes the call fail with changed_after_check's text (writes:
// the approval text of file_write_result), never reach what the link leads
// to. (The shell, run_tests and docker tools are the one exception: a
// program is handed its working folder and words by name; tools/exec.h.)
//
// Every read of a path named by a tool call goes through the bounded,
// non-blocking reader of core/fs.h: only regular files are read, never more
// than their limit plus a byte, so a FIFO or a device can neither hang a call
// nor fill memory. Writes go through an atomic replace (temporary file in the
// same folder, fsync, rename), so a failed write leaves the old file whole.
//
// Functions marked "Blocks." touch the disk: run them on the blocking pool.
// None keeps state; any thread, several at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "tools/outcome.h"
#include "workspace/paths.h"
#include "workspace/resolve.h"

namespace tools {

// Largest file read_file/edit_file read whole (10 MiB; exactly that is allowed).
inline constexpr uint64_t FILE_READ_LIMIT = 10 * 1024 * 1024;
inline constexpr uint64_t READ_FILE_DEFAULT_LIMIT = 2000;  // lines
inline constexpr size_t READ_FILE_LINE_CHARS = 2000;       // characters per line
inline constexpr size_t LIST_DIR_SHOWN = 1000;

// `path` opened through the folder it was judged inside, as far as the file
// tools know it: `root` when the path lies there, else "/" (a path in an
// extra folder, or one the user approved outside); see
// workspace::tools_open_path. Blocks.
core::Expected<core::UniqueFd> open_tool_path(std::string_view root, const std::string& path, int flags);

// "{} changed after it was checked: a symbolic link now stands on its way, so
// Quelt Agent will not {} it." with the path (lossy UTF-8) and `verb`. Pure.
std::string changed_after_check(std::string_view path, std::string_view verb);

// `path` relative to `root` with "/" separators ("." for the root itself), or
// the whole path when it is not under the root; lossy UTF-8. Pure.
std::string display_path(std::string_view root, std::string_view path);

// The whole text of a regular file (lossy UTF-8), for read_file and edit_file.
// `within` is the folder the path was judged inside ("": from "/").
// Errors: "{} does not exist.", "{} is a folder; use list_dir.", "{} is {}
// bytes, too big to read whole; use grep or a shell command.", "{} is not a
// regular file; read_file reads only regular files.", "{} is a binary file of
// {} bytes.", the changed text above, or an os_error text. Blocks.
core::Expected<std::string> file_read(const std::string& path, const std::string& within = {});

// Writes `content` to `path` by atomic replace, creating missing parent
// folders. Success: "Created {} ({} bytes)." or "Updated {} ({} bytes)." with
// the full path. Errors: "{} is a folder." or an os_error text.
// `within` is the folder `path` was approved inside ("" when the user
// approved it outside: from "/"): the way down from it is opened (its
// missing folders made) without following links, the file is replaced
// relative to the folder that holds it, and a link met on the way or at the
// last name (a folder swapped since) fails with "{} changed while waiting for
// approval: a symbolic link now stands on its way, so Quelt Agent will not
// write it." and writes nothing. Blocks.
core::Expected<std::string> file_write_result(const std::string& path, std::string_view content,
                                              const std::string& within = {});

// Splits text into lines: "\n" ends a line, one "\r" before it is dropped,
// and a final "\n" starts no further line. Views into `text`. Pure.
std::vector<std::string_view> split_lines(std::string_view text);

// The four arms of run_request that this module runs. `root` is the
// checked workspace root; paths are absolute and resolved by the parser, and
// opened as the top of this file says. Each blocks.
ToolOutcome read_file_tool(std::string_view root, const std::string& path, uint64_t offset, uint64_t limit);
ToolOutcome write_file_tool(const std::string& path, std::string_view content, const std::string& within = {});
// `current` is the text file_read gave at parse time; a different text now
// refuses the edit ("The file changed while waiting for approval. Read it
// again.") and leaves the file as it is.
ToolOutcome edit_file_tool(std::string_view root, const std::string& path, std::string_view current,
                           std::string_view updated, uint64_t replacements, const std::string& within = {});
ToolOutcome list_dir_tool(std::string_view root, const std::string& path);

// The text of a file for an approval-card preview (also declared in
// tools/views.h): empty when the path is not a readable regular file (FIFOs
// and devices are never read), has a link on its way (opened from "/" as
// above) or is binary (a zero byte among its first 8000); a file above
// 10 MiB gives its first 10 MiB; lossy UTF-8. Blocks.
std::string read_text_for_preview(const std::string& path);

// At most `limit` bytes of a regular file as text: a longer file is cut on a
// character boundary and ends with "[... cut, read the file for the rest
// ...]". Nothing when the path is not a regular file or cannot be read.
// (Also declared in tools/memory.h.)
// Reads at most limit + 4 bytes. Blocks.
std::optional<std::string> read_capped(const std::string& path, uint64_t limit);
// The same for `name` in the open folder `dir`, never following a link at
// `name`. Blocks.
std::optional<std::string> read_capped_at(int dir, const std::string& name, uint64_t limit);

}  // namespace tools
