#pragma once
// Where a path named by a tool call really points, and whether it lies inside
// the folders the chat may use.
//
// Paths are byte strings as the system gives them; only "/" separates their
// components. Only workspace_resolve_path can fail; none changes anything on
// disk, and none keeps state: any thread, several at once. The environment is read on
// every call.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace workspace {

// The folders one tool call may use. `root` and every extra are canonical
// (absolute, links resolved). Made by workspace_chat_folders
// (workspace/folders.h).
struct WorkspaceFolders {
    std::string root;
    std::vector<std::string> extras;  // empty, or the chat's one extra folder
    bool operator==(const WorkspaceFolders&) const = default;
};

// The reading of one command word.
struct ExpandedPath {
    enum class Kind {
        Path,          // `path` is where the word points (not cleaned, not resolved)
        Unresolvable,  // looks like a path but its start is unknown (~bob, unset $VAR/...)
        NotPath,       // not read as a path
    };
    Kind kind = Kind::NotPath;
    std::string path;

    static ExpandedPath make_path(std::string p) { return {Kind::Path, std::move(p)}; }
    static ExpandedPath unresolvable() { return {Kind::Unresolvable, {}}; }
    static ExpandedPath not_path() { return {Kind::NotPath, {}}; }
    bool operator==(const ExpandedPath&) const = default;
};

// Reads one word of a shell or docker command as a user would mean it: "~",
// $NAME, ${NAME}, $env:NAME, %NAME%, an option with an attached path (-o/tmp/x).
// Relative words are joined to `base` (the command's resolved working
// folder). Touches no file; reads HOME and the named variables. Pure.
ExpandedPath workspace_expand_path(std::string_view word, std::string_view base);

// Removes "." steps and applies ".." steps lexically: /a/./b/../c// -> /a/c,
// a/../../b -> ../b, /.. stays /.. . Pure.
std::string workspace_clean_path(std::string_view path);

// Where `path` leads: the deepest part of it that exists, with its links
// and ".." steps resolved as the kernel resolves them, followed by the names
// that do not exist yet (relative paths start at the working folder). Only a
// name that does not exist ends the existing part; any other failure (no
// permission, a loop of links, a name too long) fails with a text that names
// the place and the reason, and the caller counts the path as outside. No
// length limit on the real path (realpath has one, and its ENAMETOOLONG must
// not read as "not there yet"). Reads the file system; blocks briefly; costs
// as much as the path and the links followed are long.
core::Expected<std::string> workspace_resolve_path(std::string_view path);

// What a path must name for workspace_plain_path to answer.
enum class PlainKind { Any, Folder };

// The canonical form of `path` from one lookup, without the walk of
// workspace_resolve_path: when `path` is absolute, has no ".." step, holds
// no NUL byte, and the kernel finds every name on it without meeting a link
// (and, for PlainKind::Folder, ends at a folder), the real path is its names
// joined by single "/"s. Empty whenever any of that does not hold or cannot
// be learnt in one lookup; the caller then takes the slow road, which
// decides and explains. Blocks briefly.
std::optional<std::string> workspace_plain_path(std::string_view path, PlainKind kind = PlainKind::Any);

// The canonical form of the deepest ancestor of `path` (the path itself
// included) that exists, or empty when there is none or the walk to it
// fails. Blocks briefly.
std::string workspace_deepest_existing_ancestor(std::string_view path);

// True when `path` equals or lies below `root` or one of the extras,
// compared component by component (/data/ws2 is not inside /data/ws). No
// case folding, no canonicalisation: pass a resolved path. Pure.
bool workspace_contains(const WorkspaceFolders& folders, std::string_view path);

// Walks the names of a path: the pieces between "/" separators, without
// the empty ones (from "//" or a trailing "/") and without "." steps. Pure.
class PathNames {
public:
    explicit PathNames(std::string_view path) : m_path(path) {}
    // The next name; false at the end.
    bool next(std::string_view& name);

private:
    std::string_view m_path;
    size_t m_pos = 0;
};

// The same folder named twice: equal bytes, or the same names with the same
// start ("/a//b/" is "/a/b"). Pure.
bool same_path(std::string_view a, std::string_view b);

// Component-wise prefix test used by workspace_contains and the display of
// paths: true when `path` is `base` or lies below it. Pure.
bool path_starts_with(std::string_view path, std::string_view base);

// The rest of `path` after `base` when path_starts_with holds ("" when they
// are equal), with no leading "/". Pure.
std::string path_rest_after(std::string_view path, std::string_view base);

}  // namespace workspace
