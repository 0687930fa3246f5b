#pragma once
// Resolution of the path arguments of tool calls.
#include <string>
#include <string_view>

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

}  // namespace workspace
