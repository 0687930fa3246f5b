#pragma once
// Where a path leads when the kernel follows it, found one name at a time:
// every symbolic link on the way is read and followed by hand (its text is
// walked in its place), so the walk knows the real place of each step and
// holds the deepest one that exists open. Unlike realpath it has no length
// limit on the real path, and a path whose end does not exist yet still
// resolves: the names below what exists are kept as they are.
//
// This walk follows links; the opens that follow none are in
// core/no_follow.h.
//
// THREAD-SAFETY: free function; any thread. A PathWalk has one owner.
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/fd.h"

namespace core {

// What walk_path reached.
struct PathWalk {
    std::string existing;              // the deepest part that exists: absolute, canonical
    UniqueFd fd;                       // `existing` held open (O_PATH)
    std::vector<std::string> missing;  // the names below it that do not exist yet
    // `existing` with the missing names appended.
    std::string path() const;
};

// Walks `path` (relative paths start at the working folder), opening each
// name with O_PATH|O_NOFOLLOW and following each link by hand.
// Only a name that does not exist (ENOENT, or ENOTDIR below a file) makes the
// rest of the path "missing", its ".." steps then applied lexically; a NUL
// byte names nothing and counts as missing too. A link that leads to nothing
// is itself the first missing name: a dangling link is judged by its place.
// Any other failure (no permission, more than 40 links, a name too long)
// fails with a text that names the place and the reason, its errno kept.
// The work is linear in the length of the path plus that of the links
// followed. Blocks.
Expected<PathWalk> walk_path(std::string_view path);

}  // namespace core
