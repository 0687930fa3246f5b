/*
 * Reads ignore files and decides whether a path is ignored, whitelisted or neither.
 * IgnoreRules::parse turns one file into IgnorePatterns, and add files each under a lookup by
 * exact name, exact path or extension, or in a list to scan, so matching_pattern can find the last
 * matching line without testing every pattern. IgnoreStack holds one Level per folder, pushed and
 * popped in step with a walk, and consults .ignore files, then .gitignore files up to the nearest
 * repository root, then that repository's info/exclude, then the global excludes file.
 * IgnoreChecker answers for a single relative path by building a stack along it.
 */
#include "walk/ignore.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/file_stat.h"
#include "walk/git_config.h"

namespace walk {

namespace {

// Ignore files longer than this are read only up to the limit.
constexpr size_t IGNORE_FILE_LIMIT = 16 * 1024 * 1024;
constexpr size_t SMALL_FILE_LIMIT = 1024 * 1024;

enum class Follow { Yes, No };

// The bytes of a regular file, at most `limit`; "" for anything else. The
// open never blocks (a FIFO named .gitignore must not hang a walk).
// A relative `path` is looked up in the open folder `dir`.
std::string read_small(const std::string& path, size_t limit, Follow follow, int dir = AT_FDCWD) {
    // With Follow::No, O_NOFOLLOW makes the open fail on a symbolic link, and the file then reads
    // as "".
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow == Follow::No ? O_NOFOLLOW : 0);
    core::UniqueFd fd(::openat(dir, path.c_str(), flags));
    if (!fd) return {};
    std::string out;
    struct stat st {};
    // Folders, devices and other non-regular files read as "".
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Reads at most the size fstat reported, capped at limit; a short read or an error keeps
        // whatever had arrived.
        size_t want = std::min<size_t>(static_cast<size_t>(st.st_size), limit);
        out.resize(want);
        size_t got = 0;
        while (got < want) {
            ssize_t r = ::read(fd.get(), out.data() + got, want - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
    }
    return out;
}

bool exists_nofollow(const std::string& path) { return core::file_stat(path, core::FollowLinks::No).has_value(); }

// Removes trailing spaces that no backslash protects, as git does.
std::string_view trim_trailing_spaces(std::string_view s) {
    size_t last_space = std::string_view::npos;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == ' ') {
            if (last_space == std::string_view::npos) last_space = i;
        } else if (c == '\\') {
            ++i;
            // A trailing backslash leaves the line unchanged.
            if (i >= s.size()) return s;
            last_space = std::string_view::npos;
        } else {
            last_space = std::string_view::npos;
        }
    }
    return last_space == std::string_view::npos ? s : s.substr(0, last_space);
}

std::string getenv_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    // A "/" is added only when missing, so join("/", "x") gives "/x".
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

}  // namespace

// ---- IgnoreRules ----

IgnoreRules IgnoreRules::parse(std::string_view text) {
    IgnoreRules rules;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    uint32_t line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // line_no counts every line, skipped ones included, so p.line is the line's number in the
        // file.
        ++line_no;
        if (line.empty() || line[0] == '#') continue;
        // Lines split on "\n" only; a "\r" before it is dropped.
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_trailing_spaces(line);

        IgnorePattern p;
        p.text = std::string(line);
        p.line = line_no;
        std::string_view body = line;
        if (body.starts_with('!')) {
            p.negated = true;
            body.remove_prefix(1);
        }
        if (body.ends_with('/')) {
            p.dir_only = true;
            body.remove_suffix(1);
        }
        p.anchored = body.find('/') != std::string_view::npos;
        // The leading "/" only anchors, so it is removed before compiling.
        if (p.anchored && body.starts_with('/')) body.remove_prefix(1);
        p.matcher = GlobMatcher::compile_wildmatch(body, p.anchored);
        rules.add(std::move(p));
    }
    return rules;
}

void IgnoreRules::add(IgnorePattern p) {
    // index is the pattern's order in the file; a higher index means a later line, which wins.
    auto index = static_cast<uint32_t>(m_patterns.size());
    const std::string& lit = p.matcher.literal();
    switch (p.matcher.kind()) {
        case GlobMatcher::Kind::Never: break;  // kept for its line, never consulted
        // Exact literals are keyed by the relative path when anchored, otherwise by base name.
        case GlobMatcher::Kind::Literal: (p.anchored ? m_paths : m_names)[lit].push_back(index); break;
        case GlobMatcher::Kind::Suffix:
            // Unanchored "*.ext" patterns are keyed by the text after their last dot: "*.tar.gz"
            // under "gz". That key is coarser than the pattern, so matching_pattern verifies
            // these.
            if (!p.anchored && lit.find('.') != std::string::npos) {
                m_extensions[lit.substr(lit.rfind('.') + 1)].push_back(index);
                break;
            }
            [[fallthrough]];
        default: m_others.push_back(index); break;
    }
    m_patterns.push_back(std::move(p));
}

// Each source contributes only a candidate above best, walking its list from the highest index
// down, so the final best is the last matching line across all four sources.
const IgnorePattern* IgnoreRules::matching_pattern(std::string_view rel, std::string_view name, bool is_dir) const {
    int64_t best = -1;
    auto usable = [&](uint32_t i) { return !m_patterns[i].dir_only || is_dir; };
    auto from_index = [&](const Index& index, std::string_view key, bool verify) {
        auto it = index.find(key);
        if (it == index.end()) return;
        // A list is stored in ascending index order, so the walk stops once indexes drop to best
        // or below.
        for (auto i = it->second.rbegin(); i != it->second.rend() && int64_t(*i) > best; ++i) {
            if (usable(*i) && (!verify || m_patterns[*i].matcher.matches(name))) {
                best = *i;
                return;
            }
        }
    };
    // Lookups by exact name or path need no verify: an equal key is already a match.
    if (!m_names.empty()) from_index(m_names, name, false);
    if (!m_paths.empty()) from_index(m_paths, rel, false);
    if (!m_extensions.empty()) {
        size_t dot = name.rfind('.');
        // A name is keyed by the text after its last dot, "x.tar.gz" looks up "gz", and the
        // matcher then checks the whole suffix; a name without a dot skips this lookup.
        if (dot != std::string_view::npos) from_index(m_extensions, name.substr(dot + 1), true);
    }
    for (auto i = m_others.rbegin(); i != m_others.rend() && int64_t(*i) > best; ++i) {
        const IgnorePattern& p = m_patterns[*i];
        if (usable(*i) && p.matcher.matches(p.anchored ? rel : name)) {
            best = *i;
            break;
        }
    }
    return best < 0 ? nullptr : &m_patterns[static_cast<size_t>(best)];
}

IgnoreMatch IgnoreRules::match(std::string_view rel, std::string_view name, bool is_dir) const {
    const IgnorePattern* p = matching_pattern(rel, name, is_dir);
    if (!p) return IgnoreMatch::None;
    return p->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
}

IgnoreRules IgnoreRules::load(const std::string& path) {
    // A missing or unreadable file gives an empty rule set.
    return parse(read_small(path, IGNORE_FILE_LIMIT, Follow::Yes));
}

// ---- locations ----

std::string global_excludes_path() {
    // The XDG configuration is read before ~/.gitconfig, and a value found in the later file
    // replaces the earlier one.
    std::string home = getenv_nonempty("HOME");
    std::string xdg = getenv_nonempty("XDG_CONFIG_HOME");
    std::vector<std::string> configs;
    if (!xdg.empty())
        configs.push_back(xdg + "/git/config");
    else if (!home.empty())
        configs.push_back(home + "/.config/git/config");
    if (!home.empty()) configs.push_back(home + "/.gitconfig");

    std::string value;
    bool set = false;
    for (const auto& file : configs) {
        std::string text = read_small(file, SMALL_FILE_LIMIT, Follow::Yes);
        if (auto found = git_config_excludes_file(text)) {
            value = std::move(*found);
            set = true;
        }
    }
    // An explicitly empty excludesFile gives "" instead of the default location.
    if (set) return value.empty() ? std::string() : git_expand_user_path(value);
    if (!xdg.empty()) return xdg + "/git/ignore";
    if (!home.empty()) return home + "/.config/git/ignore";
    return {};
}

// .git is either the git folder itself or a file holding "gitdir: <path>". A relative path is
// taken from the folder holding .git: "/r/.git" with "gitdir: ../g" gives "/r/../g".
std::string resolve_git_dir(const std::string& dot_git) {
    auto st = core::file_stat(dot_git);
    if (!st) return {};
    if (st->kind == core::FileKind::Directory) return dot_git;
    if (st->kind != core::FileKind::Regular) return {};
    std::string text = read_small(dot_git, SMALL_FILE_LIMIT, Follow::Yes);
    if (!text.starts_with("gitdir:")) return {};
    std::string_view dir = std::string_view(text).substr(7);
    while (!dir.empty() && (dir.front() == ' ' || dir.front() == '\t')) dir.remove_prefix(1);
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r' || dir.back() == ' ')) dir.remove_suffix(1);
    if (dir.empty()) return {};
    if (dir.front() == '/') return std::string(dir);
    return join(dot_git.substr(0, dot_git.rfind('/')), dir);
}

namespace {

std::shared_ptr<const IgnoreRules> load_rules(const std::string& path, Follow follow, int dir = AT_FDCWD) {
    auto rules = std::make_shared<IgnoreRules>(IgnoreRules::parse(read_small(path, IGNORE_FILE_LIMIT, follow, dir)));
    // Empty rules give nullptr, so Level fields and m_global can be tested as pointers.
    if (rules->empty()) return nullptr;
    return rules;
}

// info/exclude lives in the common folder of linked work trees.
std::string exclude_path(const std::string& git_dir) {
    std::string common = read_small(git_dir + "/commondir", SMALL_FILE_LIMIT, Follow::Yes);
    while (!common.empty() && (common.back() == '\n' || common.back() == '\r')) common.pop_back();
    if (common.empty()) return git_dir + "/info/exclude";
    // commondir holds a path, relative to the git folder unless absolute.
    std::string base = common.front() == '/' ? common : join(git_dir, common);
    return base + "/info/exclude";
}

}  // namespace

// ---- IgnoreStack ----

IgnoreStack::IgnoreStack(const std::string& start, GlobalExcludes global) {
    // Ancestors, outermost first: "/", "/a", "/a/b" for "/a/b/c".
    std::vector<std::string> ancestors;
    // Only folders above start are pushed; start itself is pushed by the caller. A relative start
    // pushes nothing.
    if (start.size() > 1 && start[0] == '/') {
        ancestors.emplace_back("/");
        for (size_t pos = 1; (pos = start.find('/', pos)) != std::string::npos; ++pos)
            ancestors.push_back(start.substr(0, pos));
    }
    for (const auto& folder : ancestors)
        push(folder, exists_nofollow(join(folder, ".ignore")), exists_nofollow(join(folder, ".gitignore")),
             exists_nofollow(join(folder, ".git")));
    // The offset where text below start begins: for start "/a" it is 3, so "/a/x" becomes "x".
    // Global rules use it when no repository root is on the stack.
    m_global_base = start == "/" ? 1 : start.size() + 1;
    if (global == GlobalExcludes::Read) {
        std::string path = global_excludes_path();
        if (!path.empty()) m_global = load_rules(path, Follow::Yes);
    }
}

void IgnoreStack::push(std::string_view folder, bool has_ignore, bool has_gitignore, bool has_git, int folder_fd) {
    Level level;
    level.base = folder == "/" ? 1 : folder.size() + 1;
    // git never follows a symbolic link named .gitignore in a work tree.
    auto load_own = [&](const char* name) {
        // With an open folder the name is opened relative to it instead of by joined path.
        return folder_fd >= 0 ? load_rules(name, Follow::No, folder_fd) : load_rules(join(folder, name), Follow::No);
    };
    if (has_ignore) level.dot_ignore = load_own(".ignore");
    if (has_gitignore) level.gitignore = load_own(".gitignore");
    if (has_git) {
        level.repo_root = true;
        std::string git_dir = resolve_git_dir(join(folder, ".git"));
        if (!git_dir.empty()) level.exclude = load_rules(exclude_path(git_dir), Follow::Yes);
    }
    // m_rules counts levels that can affect a match; a bare repository root counts because it
    // changes the base of the global rules.
    if (level.dot_ignore || level.gitignore || level.exclude || level.repo_root) ++m_rules;
    m_levels.push_back(std::move(level));
}

void IgnoreStack::pop() {
    const Level& level = m_levels.back();
    // Mirrors push's test so that m_rules stays equal to the number of such levels; a level must
    // exist to pop.
    if (level.dot_ignore || level.gitignore || level.exclude || level.repo_root) --m_rules;
    m_levels.pop_back();
}

// The first source with an opinion decides: .ignore files innermost first across all levels, then
// .gitignore files from the innermost folder up to the nearest repository root, then that root's
// info/exclude, then the global file. Within a file, the last matching line wins.
IgnoreMatch IgnoreStack::match(std::string_view path, std::string_view name, bool is_dir) const {
    if (m_rules == 0 && !m_global) return IgnoreMatch::None;
    // A path shorter than a level's base gives "" rather than an out-of-range substr.
    auto rel = [&](size_t base) { return base <= path.size() ? path.substr(base) : std::string_view(); };
    const size_t n = m_levels.size();
    if (m_rules > 0) {
        for (size_t i = n; i-- > 0;) {
            const Level& l = m_levels[i];
            if (!l.dot_ignore) continue;
            IgnoreMatch m = l.dot_ignore->match(rel(l.base), name, is_dir);
            if (m != IgnoreMatch::None) return m;
        }
    }
    size_t repo = n;
    if (m_rules > 0) {
        for (size_t i = n; i-- > 0;) {
            const Level& l = m_levels[i];
            if (l.gitignore) {
                IgnoreMatch m = l.gitignore->match(rel(l.base), name, is_dir);
                if (m != IgnoreMatch::None) return m;
            }
            if (l.repo_root) {
                repo = i;
                // .gitignore files above the repository root are not consulted.
                break;
            }
        }
        if (repo < n && m_levels[repo].exclude) {
            const Level& l = m_levels[repo];
            IgnoreMatch m = l.exclude->match(rel(l.base), name, is_dir);
            if (m != IgnoreMatch::None) return m;
        }
    }
    if (m_global) {
        // Global rules are relative to the repository root, or to start when there is none; a path
        // not below that base gets no global match.
        size_t base = repo < n ? m_levels[repo].base : m_global_base;
        if (base <= path.size()) return m_global->match(rel(base), name, is_dir);
    }
    return IgnoreMatch::None;
}

// ---- IgnoreChecker ----

IgnoreChecker::IgnoreChecker(std::string top, GlobalExcludes global) : m_top(std::move(top)), m_global(global) {
    while (m_top.size() > 1 && m_top.back() == '/') m_top.pop_back();
}

IgnoreMatch IgnoreChecker::check(std::string_view rel, bool is_dir) {
    // A fresh stack per call: each folder along rel is checked for .ignore, .gitignore and .git
    // anew.
    IgnoreStack stack(m_top, m_global);
    auto enter = [&](const std::string& folder) {
        stack.push(folder, exists_nofollow(join(folder, ".ignore")), exists_nofollow(join(folder, ".gitignore")),
                   exists_nofollow(join(folder, ".git")));
    };
    enter(m_top);
    std::string path = m_top;
    while (!rel.empty()) {
        size_t slash = rel.find('/');
        std::string_view name = rel.substr(0, slash);
        rel.remove_prefix(slash == std::string_view::npos ? rel.size() : slash + 1);
        // Empty components from "//" or a leading "/" are skipped.
        if (name.empty()) continue;
        if (path.back() != '/') path.push_back('/');
        path.append(name);
        // Only slashes remaining still marks the last component, so "a/b/" treats b as the final
        // name.
        bool last = rel.find_first_not_of('/') == std::string_view::npos;
        if (last) return stack.match(path, name, is_dir);
        // Once a folder on the way is reported ignored, everything below it is answered Ignore.
        if (stack.ignored(path, name, true)) return IgnoreMatch::Ignore;
        enter(path);
    }
    return IgnoreMatch::None;
}

}  // namespace walk
