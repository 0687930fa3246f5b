#pragma once
// Ignore files read as git reads them (gitignore(5)): ".gitignore" and
// ".ignore" files, the repository's info/exclude and the user's global
// excludes file. Patterns: "#" comments, blank lines, trailing spaces unless
// escaped, one "\r" before the line end dropped, "!" negation, a trailing "/"
// for folders only, a "/" at the start or in the middle anchoring the pattern
// to the file's folder, "**" components, "\" escapes.
//
// The rules apply whether or not the folder lies in a git repository.
// Precedence, highest first: ".ignore" files (the deepest first), then
// ".gitignore" files (the deepest first, not above the nearest repository
// root), then that repository's info/exclude, then the global excludes file.
// Within one file the last matching line decides.
//
// `IgnoreRules` is a pure matcher (immutable: any thread). `IgnoreStack`
// holds the rules of a folder and its ancestors during a walk, and
// `IgnoreChecker` answers for single paths; both have one owner.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "walk/glob.h"

namespace walk {

enum class IgnoreMatch : uint8_t {
    None,       // no rule speaks of the path
    Ignore,     // the path is ignored
    Whitelist,  // a "!" rule re-includes it
};

// Whether the user's global git excludes file takes part. The mention index
// leaves it out; the search tools read it.
enum class GlobalExcludes : uint8_t { Read, Skip };

struct IgnorePattern {
    std::string text;   // the line as written, after trimming
    uint32_t line = 0;  // 1-based
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the path relative to the file's folder
    GlobMatcher matcher;
};

// The patterns of one ignore file.
class IgnoreRules {
public:
    // Never fails: a line that cannot match anything is kept and matches nothing.
    static IgnoreRules parse(std::string_view text);
    // Reads a regular file (never a FIFO or device, at most 16 MiB); a
    // missing or unreadable file gives no rules. Blocks.
    static IgnoreRules load(const std::string& path);

    bool empty() const { return m_patterns.empty(); }
    const std::vector<IgnorePattern>& patterns() const { return m_patterns; }

    // `rel` is the path relative to the file's folder ("/" separators, no
    // leading "/"), `name` its last component.
    IgnoreMatch match(std::string_view rel, std::string_view name, bool is_dir) const;
    // The deciding pattern, or null.
    const IgnorePattern* matching_pattern(std::string_view rel, std::string_view name, bool is_dir) const;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Index = std::unordered_map<std::string, std::vector<uint32_t>, Hash, std::equal_to<>>;
    void add(IgnorePattern pattern);

    std::vector<IgnorePattern> m_patterns;
    Index m_names;       // unanchored literal names
    Index m_paths;       // anchored literal paths
    Index m_extensions;  // unanchored "*.ext" (and "*x.ext") by ext
    std::vector<uint32_t> m_others;
};

// The global excludes file: core.excludesFile from the user's git
// configuration ($XDG_CONFIG_HOME/git/config or ~/.config/git/config, then
// ~/.gitconfig), else $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore.
// Empty when none can be named. Reads the environment and those files.
std::string global_excludes_path();

// The git folder of a repository whose root holds `dot_git` (a folder, or a
// file "gitdir: ..."), or "" when it is neither. Blocks.
std::string resolve_git_dir(const std::string& dot_git);

// The rules in force below one folder and its ancestors, for a walker that
// pushes a level when it enters a folder and pops it when it leaves.
class IgnoreStack {
public:
    // Loads the rules of the ancestors of `start` (absolute, without a
    // trailing "/"), not of `start` itself. Blocks.
    IgnoreStack(const std::string& start, GlobalExcludes global);

    // Enters `folder` (absolute); the flags say which files its listing holds.
    // `folder_fd`, when not -1, is the folder held open: its ".ignore" and
    // ".gitignore" are then read relative to it, not by their paths.
    void push(std::string_view folder, bool has_ignore, bool has_gitignore, bool has_git, int folder_fd = -1);
    void pop();

    // The verdict for `path` (absolute, below the last pushed folder or the
    // start's parent), whose last component is `name`.
    IgnoreMatch match(std::string_view path, std::string_view name, bool is_dir) const;
    bool ignored(std::string_view path, std::string_view name, bool is_dir) const {
        return match(path, name, is_dir) == IgnoreMatch::Ignore;
    }

private:
    struct Level {
        size_t base = 0;  // bytes of an entry's path before its part relative to this folder
        std::shared_ptr<const IgnoreRules> dot_ignore, gitignore, exclude;
        bool repo_root = false;
    };

    std::vector<Level> m_levels;
    std::shared_ptr<const IgnoreRules> m_global;
    size_t m_global_base = 0;  // the start folder's, used outside any repository
    size_t m_rules = 0;        // levels that hold any rules
};

// Verdicts for single paths below a top folder, as git check-ignore gives
// them: a path inside an ignored folder is ignored. Blocks.
class IgnoreChecker {
public:
    IgnoreChecker(std::string top, GlobalExcludes global);
    // `rel` is relative to the top folder; folders on the way are read from
    // disk. Whitelist and None both mean "not ignored".
    IgnoreMatch check(std::string_view rel, bool is_dir);

private:
    std::string m_top;
    GlobalExcludes m_global;
};

}  // namespace walk
