/*
 * Decides which folders and files the mention index leaves out, and walks one folder of a
 * workspace, handing each admitted entry and its stamp to a visitor. mention_walk_stamped builds
 * the start path, bounds the depth, installs mention_rule_dir_skips and mention_rule_file_skips as
 * the walker's filter, and then, for each entry, takes the path relative to the root, stats the
 * entry and counts it against the limit. mention_walk runs the same walk and drops the stamp. Name
 * comparisons fold only ASCII letters.
 */
#include "mention/walk.h"

#include <array>
#include <optional>
#include <span>

#include <dirent.h>
#include <fcntl.h>

#include "core/dir_stream.h"
#include "core/file_stat.h"
#include "core/text.h"
#include "walk/walk.h"

namespace mention {

namespace {

// Skip always skips. The other three kinds look at the disk: for a file with a .NET project
// extension in the parent, for mix.exs in the parent, or for pyvenv.cfg in the folder itself.
enum class RuleKind { Skip, SkipIfParentHasExtension, SkipIfParentHasFile, SkipIfHasFile };

struct FolderRule {
    std::string_view name;
    RuleKind kind;
};

constexpr std::array<std::string_view, 4> DOTNET_PROJECT_EXTENSIONS = {"csproj", "fsproj", "vbproj", "sln"};

// Dependency, build and cache folders that are never worth mentioning. The
// first row with a matching name decides alone.
constexpr std::array<FolderRule, 49> FOLDER_RULES = {{
    {"vendor", RuleKind::Skip},
    {"node_modules", RuleKind::Skip},
    {"bower_components", RuleKind::Skip},
    {"jspm_packages", RuleKind::Skip},
    {".git", RuleKind::Skip},
    {".hg", RuleKind::Skip},
    {".svn", RuleKind::Skip},
    {"target", RuleKind::Skip},
    {"build", RuleKind::Skip},
    {"dist", RuleKind::Skip},
    {"out", RuleKind::Skip},
    {"bin", RuleKind::SkipIfParentHasExtension},
    {"obj", RuleKind::SkipIfParentHasExtension},
    {".gradle", RuleKind::Skip},
    {".idea", RuleKind::Skip},
    {".vscode-test", RuleKind::Skip},
    {".next", RuleKind::Skip},
    {".nuxt", RuleKind::Skip},
    {".svelte-kit", RuleKind::Skip},
    {".turbo", RuleKind::Skip},
    {".parcel-cache", RuleKind::Skip},
    {".cache", RuleKind::Skip},
    {".angular", RuleKind::Skip},
    {"coverage", RuleKind::Skip},
    {".nyc_output", RuleKind::Skip},
    {"__pycache__", RuleKind::Skip},
    {".venv", RuleKind::Skip},
    {"venv", RuleKind::Skip},
    {"env", RuleKind::SkipIfHasFile},  // marker: pyvenv.cfg
    {".tox", RuleKind::Skip},
    {".mypy_cache", RuleKind::Skip},
    {".pytest_cache", RuleKind::Skip},
    {".ruff_cache", RuleKind::Skip},
    {".eggs", RuleKind::Skip},
    {"site-packages", RuleKind::Skip},
    {".terraform", RuleKind::Skip},
    {".serverless", RuleKind::Skip},
    {"Pods", RuleKind::Skip},
    {"Carthage", RuleKind::Skip},
    {"DerivedData", RuleKind::Skip},
    {".dart_tool", RuleKind::Skip},
    {".pub-cache", RuleKind::Skip},
    {".stack-work", RuleKind::Skip},
    {"dist-newstyle", RuleKind::Skip},
    {"_build", RuleKind::Skip},
    {"deps", RuleKind::SkipIfParentHasFile},  // marker: mix.exs
    {".elixir_ls", RuleKind::Skip},
    {".bundle", RuleKind::Skip},
    {".sass-cache", RuleKind::Skip},
}};

constexpr std::array<std::string_view, 5> SKIPPED_PATH_ENDINGS = {"storage/framework", "bootstrap/cache", "var/cache",
                                                                  "var/log", "wp-content/cache"};
constexpr std::array<std::string_view, 2> SKIPPED_FILE_NAMES = {".DS_Store", "Thumbs.db"};
constexpr std::array<std::string_view, 20> SKIPPED_EXTENSIONS = {"zip",   "tar", "gz",  "tgz", "bz2", "xz", "7z",
                                                                 "rar",   "iso", "dmg", "exe", "dll", "so", "dylib",
                                                                 "class", "jar", "war", "pyc", "o",   "a"};

// Only A-Z are lowered, and bytes of multi-byte UTF-8 pass through unchanged, so non-ASCII names
// compare byte for byte.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool ends_with_folded(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && equals_folded(text.substr(text.size() - suffix.size()), suffix);
}

bool is_one_of_folded(std::string_view text, std::span<const std::string_view> list) {
    for (auto item : list)
        if (equals_folded(text, item)) return true;
    return false;
}

// "/a/b" gives "/a", and "/a" gives "/". Both "/" and a path with no slash give empty, which
// callers read as having no parent.
std::string parent_of(const std::string& full) {
    size_t slash = full.rfind('/');
    if (slash == std::string::npos || full == "/") return {};
    return slash == 0 ? "/" : full.substr(0, slash);
}

// Looks at the text after the last dot of each name in the parent. A parent that cannot be opened
// counts as holding no project file.
bool parent_has_project_file(const std::string& full) {
    std::string parent = parent_of(full);
    if (parent.empty()) return false;
    auto dir = core::DirStream::open(parent.c_str());
    if (!dir) return false;
    while (struct dirent* d = dir.next()) {
        std::string_view name(d->d_name);
        size_t dot = name.rfind('.');
        // Here a leading dot counts: a file named ".sln" marks a solution folder.
        if (dot == std::string_view::npos) continue;
        if (is_one_of_folded(name.substr(dot + 1), DOTNET_PROJECT_EXTENSIONS)) return true;
    }
    return false;
}

// An ending must cover whole components: "app/var/cache" and "var/cache" match, but "myvar/cache"
// does not, because the character before the ending must be "/".
bool path_ending_skipped(std::string_view rel) {
    for (auto ending : SKIPPED_PATH_ENDINGS) {
        if (!ends_with_folded(rel, ending)) continue;
        if (rel.size() == ending.size() || rel[rel.size() - ending.size() - 1] == '/') return true;
    }
    return false;
}

}  // namespace

// Only the first matching FOLDER_RULES row is tried, and its answer is final. So "bin" with no
// project file beside it is kept without reaching the .egg-info or path-ending checks, which apply
// only to names with no row.
bool mention_rule_dir_skips(std::string_view rel, std::string_view name, const std::string& full) {
    for (const auto& rule : FOLDER_RULES) {
        if (!equals_folded(name, rule.name)) continue;
        switch (rule.kind) {
            case RuleKind::Skip: return true;
            case RuleKind::SkipIfParentHasExtension: return parent_has_project_file(full);
            case RuleKind::SkipIfParentHasFile: {
                std::string parent = parent_of(full);
                return !parent.empty() && core::is_regular_file(parent + (parent == "/" ? "" : "/") + "mix.exs");
            }
            case RuleKind::SkipIfHasFile: return core::is_regular_file(full + "/pyvenv.cfg");
        }
    }
    if (ends_with_folded(name, ".egg-info")) return true;
    return path_ending_skipped(rel);
}

// A name whose only dot is its first character, such as ".so", has no extension and is kept.
// Otherwise the last extension decides, so "lib.tar.gz" is skipped for "gz".
bool mention_rule_file_skips(std::string_view name) {
    if (is_one_of_folded(name, SKIPPED_FILE_NAMES)) return true;
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return is_one_of_folded(name.substr(dot + 1), SKIPPED_EXTENSIONS);
}

bool mention_is_ignore_file(std::string_view name) { return name == ".ignore" || name == ".gitignore"; }

bool mention_walk(const std::string& root, std::string_view folder, bool one_level, const std::atomic<bool>& stop,
                  size_t limit, const std::function<void(IndexEntry)>& visit) {
    return mention_walk_stamped(root, folder, one_level, stop, limit,
                                [&](IndexEntry e, const FolderStamp&) { visit(std::move(e)); });
}

bool mention_walk_stamped(const std::string& root, std::string_view folder, bool one_level,
                          const std::atomic<bool>& stop, size_t limit, const StampedVisitor& visit) {
    std::string start = root;
    if (!folder.empty()) {
        if (start.empty() || start.back() != '/') start.push_back('/');
        start.append(folder);
    }
    // The folder's component count is subtracted from the depth limit, floored at zero. With
    // one_level the walk goes at most one level deep.
    const size_t components = mention_component_count(folder);
    size_t max_depth = components >= WALK_DEPTH_LIMIT ? 0 : WALK_DEPTH_LIMIT - components;
    if (one_level) max_depth = std::min<size_t>(max_depth, 1);

    // The walker's paths are the start folder's path followed by "/" and
    // the names below it, so the relative path is a plain tail of the full
    // path; its folders were checked on the way down, only the name is new.
    const bool root_is_slash = root == "/";
    // The relative path begins past the root and its separating slash, or just past "/" when the
    // root is "/". With root "/w", the full path "/w/src/a.c" gives "src/a.c". There is none for
    // the root itself, for paths outside it, or for names that are not valid UTF-8.
    const size_t rel_at = root_is_slash ? 1 : root.size() + 1;
    auto rel_of = [&](std::string_view full, std::string_view name) -> std::optional<std::string_view> {
        if (full.size() <= rel_at || !full.starts_with(root) || (!root_is_slash && full[root.size()] != '/'))
            return std::nullopt;
        if (!core::is_valid_utf8(name)) return std::nullopt;
        return full.substr(rel_at);
    };
    const bool folder_valid = core::is_valid_utf8(folder);

    walk::WalkOptions options;
    options.global_excludes = walk::GlobalExcludes::Skip;
    options.max_depth = max_depth;
    options.filter = [&](const walk::WalkEntry& entry) {
        if (entry.type == walk::EntryType::Dir) {
            auto rel = rel_of(entry.path, entry.name);
            // A folder with no relative path is still judged by name, with an empty relative path
            // so that no path ending matches.
            return !mention_rule_dir_skips(rel.value_or(std::string_view()), entry.name, std::string(entry.path));
        }
        return !mention_rule_file_skips(entry.name);
    };

    size_t admitted = 0;
    bool reached_limit = false;
    walk::walk(start, options, [&](const walk::WalkEntry& entry) {
        if (stop.load(std::memory_order_relaxed)) return walk::WalkStep::Stop;
        // The start folder arrives at depth 0 and is neither visited nor counted.
        if (entry.depth == 0) return walk::WalkStep::Continue;
        auto rel = folder_valid ? rel_of(entry.path, entry.name) : std::nullopt;
        // An entry with no relative path is not visited, and a folder among them is not descended.
        // This covers every entry when the folder itself is not valid UTF-8, and any entry whose
        // path is longer than WALK_PATH_LIMIT.
        if (!rel || rel->size() > WALK_PATH_LIMIT) return walk::WalkStep::SkipDir;
        // The parent's open descriptor is used when the walker gives one; otherwise the full path
        // is stat'ed without following links.
        auto st = entry.dir_fd >= 0 ? mention_entry_stat_at(entry.dir_fd, std::string(entry.name))
                                    : mention_entry_stat(std::string(entry.path), false);
        if (!st) return walk::WalkStep::SkipDir;
        // Because of the check after visit, this check only fires for a limit of 0: the first
        // entry to reach here stops the walk unvisited. For a limit of 3, the third visit stops
        // the walk.
        if (admitted >= limit) {
            reached_limit = true;
            return walk::WalkStep::Stop;
        }
        visit(mention_entry_new(std::string(*rel), mention_mtime_secs(st->modified), st->is_folder), st->stamp);
        if (++admitted >= limit) {
            reached_limit = true;
            return walk::WalkStep::Stop;
        }
        return walk::WalkStep::Continue;
    });
    // True only when the limit ended the walk. A stop request or a finished walk returns false.
    return reached_limit;
}

}  // namespace mention
