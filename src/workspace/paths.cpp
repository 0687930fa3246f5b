/*
 * Reads command words as paths, cleans and resolves paths, and compares them name by name to
 * decide whether they lie inside the chat's folders. PathNames is the one splitter shared by
 * components(), workspace_clean_path, workspace_plain_path and the comparisons, so all of them
 * skip empty and "." pieces alike. Resolution tries one openat2 lookup before core::walk_path. The
 * only shared state is a flag recording that openat2 is missing.
 */
#include "workspace/paths.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/path_walk.h"
#include "core/threads.h"

namespace workspace {

namespace {

// The pieces of a path as the path parser sees them: an optional root, then
// names; empty pieces (from "//" or a trailing "/") and interior "." are
// skipped. A leading "." of a relative path is kept, as it is not a no-op
// prefix when compared.
struct Components {
    bool absolute = false;
    std::vector<std::string_view> names;
};

Components components(std::string_view path) {
    Components c;
    c.absolute = !path.empty() && path.front() == '/';
    // So "./a" keeps the names {".", "a"} and is not the same path as "a", while "a/./b" loses its
    // "." through PathNames.
    if (!c.absolute && (path == "." || path.starts_with("./"))) c.names.push_back(".");
    PathNames names(path);
    for (std::string_view name; names.next(name);) c.names.push_back(name);
    return c;
}

// ASCII letters, digits and underscore. "$HOME-old" takes only HOME as the name and leaves "-old"
// as the tail, which workspace_expand_var then refuses.
bool is_name_char(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

bool is_sep(char ch) { return ch == '/' || ch == '\\'; }

// An environment value, empty when unset. A name holding a NUL byte cannot
// name a variable (getenv would read only its first part).
std::string env_value(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return {};
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
}

std::string join(std::string_view base, std::string_view word) {
    if (base.empty()) return std::string(word);
    std::string out(base);
    if (out.back() != '/') out.push_back('/');
    out.append(word);
    return out;
}

void push_component(std::string& path, std::string_view name) {
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name);
}

// Splits the text that follows "~" or a variable at both separators and
// appends the pieces as components.
std::string workspace_push_pieces(std::string start, std::string_view tail) {
    size_t i = 0;
    while (i < tail.size()) {
        size_t j = i;
        while (j < tail.size() && !is_sep(tail[j])) ++j;
        if (j > i) push_component(start, tail.substr(i, j - i));
        i = j + 1;
    }
    return start;
}

bool workspace_looks_like_path(std::string_view text) {
    if (text == "..") return true;
    if (!text.empty() && (is_sep(text[0]) || text[0] == '~' || text[0] == '$' || text[0] == '%')) return true;
    return text.find_first_of("/\\") != std::string_view::npos;
}

ExpandedPath workspace_expand_var(std::string_view name, std::string_view tail) {
    if (name.empty()) return ExpandedPath::not_path();
    // A variable must be followed by a separator or by nothing, and standing alone it counts only
    // for the home and temp names. So "$FOO" is not a path, "$HOME" is, and "$FOO/x" is
    // unresolvable while FOO is unset or empty.
    if (!tail.empty() && !is_sep(tail[0])) return ExpandedPath::not_path();
    if (tail.empty() && name != "HOME" && name != "TMP" && name != "TEMP" && name != "TMPDIR" && name != "USERPROFILE")
        return ExpandedPath::not_path();
    std::string value = env_value(name);
    if (value.empty()) return ExpandedPath::unresolvable();
    return ExpandedPath::make_path(workspace_push_pieces(std::move(value), tail));
}

// Byte length of the UTF-8 character that starts at `p` (1 for a stray byte).
size_t char_len(std::string_view s, size_t p) {
    auto c = static_cast<unsigned char>(s[p]);
    // The lead byte gives the expected length, and only the continuation bytes that actually
    // follow are counted, so a sequence cut short yields fewer bytes.
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t k = 1;
    while (k < n && p + k < s.size() && (static_cast<unsigned char>(s[p + k]) & 0xC0) == 0x80) ++k;
    return k;
}

}  // namespace

ExpandedPath workspace_expand_path(std::string_view word, std::string_view base) {
    const std::string home = env_value("HOME");
    if (word.empty() || word == "-" || word.find("://") != std::string_view::npos) return ExpandedPath::not_path();

    if (word[0] == '~') {
        std::string_view rest = word.substr(1);
        // "~" and "~/x" use HOME. "~bob/x" names another user's home, which is not looked up, so
        // it is unresolvable.
        if (rest.empty() || is_sep(rest[0])) {
            if (home.empty()) return ExpandedPath::unresolvable();
            return ExpandedPath::make_path(workspace_push_pieces(home, rest));
        }
        return ExpandedPath::unresolvable();
    }

    if (word[0] == '$') {
        std::string_view rest = word.substr(1);
        std::string_view name, tail;
        // Three spellings are read: $env:NAME, ${NAME} (an unclosed brace is not a path) and
        // $NAME. Each splits the word into a name and the tail after it.
        if (rest.substr(0, 4) == "env:") {
            std::string_view after = rest.substr(4);
            size_t n = 0;
            while (n < after.size() && is_name_char(after[n])) ++n;
            name = after.substr(0, n);
            tail = after.substr(n);
        } else if (!rest.empty() && rest[0] == '{') {
            size_t close = rest.find('}', 1);
            if (close == std::string_view::npos) return ExpandedPath::not_path();
            name = rest.substr(1, close - 1);
            tail = rest.substr(close + 1);
        } else {
            size_t n = 0;
            while (n < rest.size() && is_name_char(rest[n])) ++n;
            name = rest.substr(0, n);
            tail = rest.substr(n);
        }
        return workspace_expand_var(name, tail);
    }

    if (word[0] == '%') {
        size_t close = word.find('%', 1);
        if (close == std::string_view::npos) return ExpandedPath::not_path();
        // "%TEMP%\x" gives the name TEMP and the tail "\x"; "%%" gives an empty name, which is not
        // a path.
        return workspace_expand_var(word.substr(1, close - 1), word.substr(close + 1));
    }

    if (word[0] == '-') {
        // The dash and one option letter (a whole character, not a byte).
        size_t second = 1 + char_len(word, 1);
        if (second == word.size() || word[1] == '-') return ExpandedPath::make_path(join(base, word));
        std::string_view rest = word.substr(second);
        if (workspace_looks_like_path(rest)) return workspace_expand_path(rest, base);
        return ExpandedPath::not_path();
    }

    if (word[0] == '/') return ExpandedPath::make_path(std::string(word));
    return ExpandedPath::make_path(join(base, word));
}

std::string workspace_clean_path(std::string_view path) {
    Components c = components(path);
    std::vector<std::string_view> out;
    out.reserve(c.names.size());
    for (std::string_view name : c.names) {
        if (name == ".") continue;
        if (name == "..") {
            // Tracing "a/../../b": out becomes {a}, then {}, then {..}, then {.., b}.
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
            } else {
                out.push_back(name);
            }
            continue;
        }
        out.push_back(name);
    }
    std::string result = c.absolute ? "/" : "";
    for (size_t i = 0; i < out.size(); ++i) {
        if (i > 0) result.push_back('/');
        result.append(out[i]);
    }
    return result;
}

std::optional<std::string> workspace_plain_path(std::string_view path, PlainKind kind) {
    QUELT_ASSERT_MAY_BLOCK();
    // Kernels before 5.6, and sandboxes that filter the call, have no openat2.
    static std::atomic<bool> s_unsupported{false};
    // Once openat2 has answered ENOSYS this flag stays set, and every later call returns at once.
    if (s_unsupported.load(std::memory_order_relaxed)) return std::nullopt;
    // A relative path cannot be answered from one absolute lookup, and a NUL byte would cut the C
    // string the kernel reads.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::string plain = "/";
    PathNames names(path);
    for (std::string_view name; names.next(name);) {
        // The answer is built from the names alone, so a ".." step would need the kernel's view of
        // the parent and is left to the walk. For "/a//b/./c/" plain becomes "/a/b/c".
        if (name == "..") return std::nullopt;
        if (plain.size() > 1) plain.push_back('/');
        plain.append(name);
    }
    // A link anywhere on the way, the last name included, fails the lookup
    // (ELOOP); "." steps the kernel takes as the folder it stands in, and a
    // file before one fails it (ENOTDIR).
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | (kind == PlainKind::Folder ? O_DIRECTORY : 0);
    how.resolve = RESOLVE_NO_SYMLINKS;
    const std::string name(path);
    long fd = ::syscall(SYS_openat2, AT_FDCWD, name.c_str(), &how, sizeof how);
    if (fd < 0) {
        // Any other error, such as a missing name, a link or no permission, also returns nothing,
        // but only ENOSYS turns the fast path off.
        if (errno == ENOSYS) s_unsupported.store(true, std::memory_order_relaxed);
        return std::nullopt;
    }
    // The descriptor is opened only to prove the lookup; UniqueFd closes it on return.
    core::UniqueFd held(static_cast<int>(fd));
    return plain;
}

core::Expected<std::string> workspace_resolve_path(std::string_view path) {
    QUELT_ASSERT_MAY_BLOCK();
    if (path.empty()) return std::string();
    if (auto plain = workspace_plain_path(path)) return std::move(*plain);
    // TRY passes walk_path's error up unchanged; on success walk.path() is the result.
    auto walk = TRY(core::walk_path(path));
    return walk.path();
}

std::string workspace_deepest_existing_ancestor(std::string_view path) {
    QUELT_ASSERT_MAY_BLOCK();
    if (path.empty()) return {};
    auto walk = core::walk_path(path);
    return walk ? walk->existing : std::string();
}

bool PathNames::next(std::string_view& name) {
    // m_pos steps past each separator and may pass the end after the last piece, which ends the
    // loop: "/a//b/" yields "a", then "b", then false.
    while (m_pos < m_path.size()) {
        size_t end = m_path.find('/', m_pos);
        if (end == std::string_view::npos) end = m_path.size();
        std::string_view piece = m_path.substr(m_pos, end - m_pos);
        m_pos = end + 1;
        if (piece.empty() || piece == ".") continue;
        name = piece;
        return true;
    }
    return false;
}

bool same_path(std::string_view a, std::string_view b) {
    // Equal bytes skip the split. Otherwise "/a//b/" matches "/a/b", but "/a" does not match "a",
    // nor "./a" match "a".
    if (a == b) return true;
    Components ca = components(a), cb = components(b);
    return ca.absolute == cb.absolute && ca.names == cb.names;
}

bool path_starts_with(std::string_view path, std::string_view base) {
    Components p = components(path), b = components(base);
    // A relative path never lies below an absolute base, and a base with more names than the path
    // cannot be its prefix.
    if (p.absolute != b.absolute || b.names.size() > p.names.size()) return false;
    for (size_t i = 0; i < b.names.size(); ++i)
        if (p.names[i] != b.names[i]) return false;
    return true;
}

std::string path_rest_after(std::string_view path, std::string_view base) {
    Components p = components(path), b = components(base);
    std::string rest;
    // The prefix is not checked here: the loop drops as many leading names of path as base has, so
    // the caller must have tested path_starts_with first. "/a/b/c" after "/a" gives "b/c".
    for (size_t i = b.names.size(); i < p.names.size(); ++i) {
        if (!rest.empty()) rest.push_back('/');
        rest.append(p.names[i]);
    }
    return rest;
}

bool workspace_contains(const WorkspaceFolders& folders, std::string_view path) {
    // An empty folder would hold every relative path; it never names a real
    // folder, so it holds nothing.
    auto holds = [&](const std::string& folder) { return !folder.empty() && path_starts_with(path, folder); };
    if (holds(folders.root)) return true;
    for (const auto& extra : folders.extras)
        if (holds(extra)) return true;
    return false;
}

}  // namespace workspace
