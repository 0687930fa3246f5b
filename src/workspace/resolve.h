#pragma once
// Resolution of the path arguments of tool calls, and their use: what the
// check judged is what a tool opens.
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/fd.h"
#include "core/no_follow.h"
#include "workspace/paths.h"

namespace workspace {

struct ResolvedPath {
    std::string path;     // absolute, cleaned, links resolved through its deepest existing part
    bool inside = false;  // lies under the root or an extra folder
    // Why the path could not be followed ("" when it could); it then counts
    // as outside, and `path` is the cleaned path unresolved.
    std::string problem;
    bool operator==(const ResolvedPath&) const = default;
};

// Turns a path argument into the path the tool will really touch. The text
// is trimmed (Unicode white space); empty or "." is the root; relative texts
// start at the root ("\" is an ordinary character, "~" and $VAR are not
// expanded); then cleaned, resolved and tested for containment. Never fails:
// a path that cannot be followed is outside, with the reason in `problem`.
// Reads the file system; any thread.
ResolvedPath tools_resolve_path(const workspace::WorkspaceFolders& folders, std::string_view text);

// A resolved path opened again where a tool uses it: the folder that holds
// its last name, and that name.
struct ToolPlace {
    core::UniqueFd folder;  // O_PATH, or O_RDONLY with MissingDirs::Create
    std::string name;       // "" when the path is the judged folder itself, which `folder` then holds
};

// Opens the way to `path` (absolute and resolved, as tools_resolve_path gave
// it) through `within`, the folder the check judged it inside (the root or an
// extra folder, canonical), or from "/" when `within` is empty (a path the
// user approved outside, or one whose folder the caller does not know): the
// judged folder and the folders below it down to the one that holds the last
// name, in one lookup that follows no link (all of it is canonical, so it
// stays in the judged folder). With MissingDirs::Create the judged folder is
// opened first and the folders below it one name at a time, the missing ones
// made (0777 less the umask). So whatever the tool then opens relative to
// `folder` (never following a link at `name` either) lies where the check
// looked; a folder swapped for a link since fails with the ELOOP text.
// Errors are os_error texts with their errno:
// ENOENT for a missing folder (or a NUL byte), ENOTDIR for a file on the way,
// ELOOP for a link, EINVAL when `path` does not lie in `within`. Any thread;
// blocks.
core::Expected<ToolPlace> tools_open_place(std::string_view path, std::string_view within,
                                           core::MissingDirs missing = core::MissingDirs::Fail);

// Opens the last name of `place` with open(2) `flags` (O_NOFOLLOW and
// O_CLOEXEC added), or the judged folder itself when the name is "". A link
// there is never followed: it fails with the ENOENT text when it leads
// nowhere (a dangling link, which the check judged by its own place) and
// with the ELOOP text when it leads somewhere (it stands where the checked
// entry stood). Other errors are the system's. Blocks.
core::Expected<core::UniqueFd> tools_open_last(const ToolPlace& place, int flags);

// The path itself opened in the same one lookup through `within` that
// follows no link, the last name included, with open(2) `flags` (without
// O_CREAT and O_NOFOLLOW), for a tool that opens a folder or needs no look
// before it opens; the errors are those of tools_open_last. Blocks.
core::Expected<core::UniqueFd> tools_open_path(std::string_view path, std::string_view within, int flags);

}  // namespace workspace
