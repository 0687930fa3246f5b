#include "core/no_follow.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/file_stat.h"
#include "core/system_path.h"
#include "core/text.h"
#include "core/threads.h"

#include <fmt/format.h>

namespace core {

Expected<UniqueFd> open_dir(const std::string& path) {
    if (path.empty()) return fail_os(ENOENT);
    int fd = ::open(TRY(system_path(path)), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_os(errno);
    return UniqueFd(fd);
}

Expected<UniqueFd> open_dir_beneath(int base, std::string_view relative, MissingDirs missing) {
    // Checked whole before any folder is made on the way.
    TRY(system_path(std::string(relative)));
    int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail_os(errno);
    UniqueFd current(fd);
    size_t pos = 0;
    while (pos <= relative.size()) {
        size_t slash = relative.find('/', pos);
        if (slash == std::string_view::npos) slash = relative.size();
        std::string name(relative.substr(pos, slash - pos));
        pos = slash + 1;
        if (name.empty()) continue;
        if (name == "." || name == "..") return fail_os(EINVAL);
        // O_NOFOLLOW on a single name: a link there fails with ELOOP.
        constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(current.get(), name.c_str(), FLAGS);
        if (next < 0 && errno == ENOENT && missing == MissingDirs::Create) {
            if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail_os(errno);
            next = ::openat(current.get(), name.c_str(), FLAGS);
        }
        if (next < 0) {
            int err = errno;
            // A link opened as a folder fails with ENOTDIR: see link_error.
            if (err == ENOTDIR && entry_kind_at(current.get(), name) == EntryKind::Link) err = ELOOP;
            return fail_os(err);
        }
        current = UniqueFd(next);
    }
    return current;
}

namespace {

// Why `relative` cannot be walked below a folder (an errno), or 0.
int beneath_refusal(std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) return ENOENT;
    if (!relative.empty() && relative.front() == '/') return EINVAL;
    size_t pos = 0;
    while (pos <= relative.size()) {
        size_t slash = relative.find('/', pos);
        if (slash == std::string_view::npos) slash = relative.size();
        if (relative.substr(pos, slash - pos) == "..") return EINVAL;
        pos = slash + 1;
    }
    return 0;
}

// Set once openat2 answered ENOSYS: the walk is then made name by name.
std::atomic<bool> s_no_openat2{false};

// openat2 with `resolve`; nothing (errno set) on failure, and nothing with
// errno ENOSYS where there is no such call.
std::optional<UniqueFd> lookup_openat2(int base, const char* name, int flags, uint64_t resolve) {
    if (s_no_openat2.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return std::nullopt;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = resolve;
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, base, name, &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        // A rename elsewhere can make a lookup below a folder retry.
        if (errno == EAGAIN && attempt < 8) continue;
        if (errno == ENOSYS) s_no_openat2.store(true, std::memory_order_relaxed);
        return std::nullopt;
    }
}

// A name met as ENOTDIR that is a link. Linux checks O_DIRECTORY before
// O_NOFOLLOW: a link opened as a folder fails with ENOTDIR (since about
// 4.15; older kernels gave ELOOP, see rust-lang/rust#96234 and
// buildbarn/bb-storage#71), not the ELOOP that open(2) names for
// O_NOFOLLOW. The entry itself tells which it was, and callers get ELOOP.
int link_error(int dir, const std::string& name, int err) {
    if (err == ENOTDIR && entry_kind_at(dir, name) == EntryKind::Link) return ELOOP;
    return err;
}

}  // namespace

Expected<UniqueFd> open_beneath(int base, std::string_view relative, int flags) {
    assert(!(flags & (O_CREAT | O_NOFOLLOW)));
    if (int err = beneath_refusal(relative)) return fail_os(err);
    const std::string name = relative.empty() ? std::string(".") : std::string(relative);
    auto fd = lookup_openat2(base, name.c_str(), flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
    if (fd) return std::move(*fd);
    if (errno != ENOSYS) return fail_os(errno);
    return open_beneath_by_names(base, relative, flags);
}

Expected<UniqueFd> open_no_links(std::string_view path, int flags) {
    assert(!(flags & (O_CREAT | O_NOFOLLOW)));
    if (path.empty()) return fail_os(ENOENT);
    if (path.front() != '/') return fail_os(EINVAL);
    std::string_view relative = path.substr(1);
    if (int err = beneath_refusal(relative)) return fail_os(err);
    const std::string name(path);
    auto fd = lookup_openat2(AT_FDCWD, name.c_str(), flags, RESOLVE_NO_SYMLINKS);
    if (fd) return std::move(*fd);
    if (errno != ENOSYS) return fail_os(errno);
    UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top) return fail_os(errno);
    return open_beneath_by_names(top.get(), relative, flags);
}

Expected<UniqueFd> open_beneath_by_names(int base, std::string_view relative, int flags) {
    assert(!(flags & (O_CREAT | O_NOFOLLOW)));
    if (int err = beneath_refusal(relative)) return fail_os(err);
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos <= relative.size()) {
        size_t slash = relative.find('/', pos);
        if (slash == std::string_view::npos) slash = relative.size();
        std::string_view name = relative.substr(pos, slash - pos);
        if (!name.empty() && name != ".") names.emplace_back(name);
        pos = slash + 1;
    }
    if (names.empty()) {
        int fd = ::openat(base, ".", flags | O_CLOEXEC);
        if (fd < 0) return fail_os(errno);
        return UniqueFd(fd);
    }
    UniqueFd folder;
    int at = base;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        int next = ::openat(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail_os(link_error(at, names[i], errno));
        folder.reset(next);
        at = folder.get();
    }
    const std::string& last = names.back();
    UniqueFd out(::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!out) return fail_os(link_error(at, last, errno));
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing.
    if (flags & O_PATH) {
        struct stat st {};
        if (::fstat(out.get(), &st) != 0) return fail_os(errno);
        if (S_ISLNK(st.st_mode)) return fail_os(ELOOP);
    }
    return out;
}

EntryKind entry_kind_at(int dir, const std::string& name) {
    auto st = file_stat_at(dir, name, FollowLinks::No);
    if (!st) return EntryKind::Missing;
    switch (st->kind) {
        case FileKind::Link: return EntryKind::Link;
        case FileKind::Regular: return EntryKind::Regular;
        case FileKind::Directory: return EntryKind::Directory;
        case FileKind::Other: return EntryKind::Other;
    }
    return EntryKind::Other;
}

namespace {

// As many as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// Pushes the names of `text` on `pending` so that the first comes off first;
// empty names and "." steps are no names.
void push_names(std::vector<std::string_view>& pending, std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        size_t slash = text.rfind('/', end - 1);
        size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        std::string_view name = text.substr(start, end - start);
        if (!name.empty() && name != ".") pending.push_back(name);
        if (slash == std::string_view::npos) break;
        end = slash;
    }
}

Unexpected walk_failure(const std::string& existing, std::string_view name, int err) {
    std::string place = existing;
    if (!name.empty()) {
        if (place.empty() || place.back() != '/') place.push_back('/');
        place.append(name);
    }
    Unexpected u = fail_os(err);
    u.error = fmt::format("{}: {}", lossy_utf8(place), u.error);
    return u;
}

// The text of the link held open by `fd` (O_PATH|O_NOFOLLOW); /proc's links
// report no size, so the buffer grows until the text fits.
Expected<std::string> link_text(int fd) {
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
        if (n < 0) return fail_os(errno);
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

Expected<UniqueFd> open_start(bool absolute) {
    int fd = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_os(errno);
    return UniqueFd(fd);
}

}  // namespace

std::string PathWalk::path() const {
    std::string out = existing;
    for (const auto& name : missing) {
        if (out.empty() || out.back() != '/') out.push_back('/');
        out.append(name);
    }
    return out;
}

namespace {

// A link being followed: where the walk stood when it met the link, to
// return there when the link leads to nothing.
struct LinkFrame {
    std::string existing;
    UniqueFd fd;
    std::string_view name;  // the link's own name
    size_t mark;            // `pending` held this many names before the link's text
};

UniqueFd dup_fd(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// A ".." step of the walk: to the folder above `w`'s place; from a file, to
// the folder it was found in (`parent`, when it was reached by a name).
Expected<void> step_up(PathWalk& w, UniqueFd& parent) {
    if (w.existing == "/") return ok();
    int up = ::openat(w.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up < 0 && errno == ENOTDIR && parent) up = ::fcntl(parent.get(), F_DUPFD_CLOEXEC, 0);
    if (up < 0) return walk_failure(w.existing, "..", errno);
    w.fd.reset(up);
    parent.reset();
    size_t slash = w.existing.rfind('/');
    w.existing.resize(slash == 0 ? 1 : slash);
    return ok();
}

}  // namespace

Expected<PathWalk> walk_path(std::string_view path) {
    QUELT_ASSERT_MAY_BLOCK();
    if (path.empty()) return fail_os(ENOENT);
    PathWalk w;
    const bool absolute = path.front() == '/';
    w.fd = TRY(open_start(absolute));
    if (absolute) {
        w.existing = "/";
    } else {
        std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
        if (!cwd) return walk_failure(".", "", errno);
        w.existing = cwd.get();
    }
    std::vector<std::string_view> pending;  // the next name last
    std::deque<std::string> texts;          // the link texts `pending` points into
    std::vector<LinkFrame> links;           // the links whose text is being walked, outermost first
    push_names(pending, path);
    UniqueFd parent;  // the folder holding `fd` when it was reached by a name
    int followed = 0;
    constexpr int FLAGS = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    // A name that does not exist: inside a link's text the link itself is the
    // missing name (a dangling link is judged by its own place) and the rest
    // of its text is dropped.
    auto missing = [&](std::string_view name) {
        if (!links.empty()) {
            LinkFrame& outer = links.front();
            pending.resize(outer.mark);
            w.existing = std::move(outer.existing);
            w.fd = std::move(outer.fd);
            name = outer.name;
            links.clear();
            parent.reset();
        }
        w.missing.emplace_back(name);
    };
    while (!pending.empty()) {
        while (!links.empty() && pending.size() <= links.back().mark) links.pop_back();
        std::string_view name = pending.back();
        pending.pop_back();
        if (!w.missing.empty()) {
            if (name == "..")
                w.missing.pop_back();
            else
                w.missing.emplace_back(name);
            continue;
        }
        if (name == "..") {
            TRY(step_up(w, parent));
            continue;
        }
        if (name.find('\0') != std::string_view::npos) {
            missing(name);
            continue;
        }
        const std::string n(name);
        int next = ::openat(w.fd.get(), n.c_str(), FLAGS);
        if (next < 0) {
            int err = errno;
            if (err != ENOENT && err != ENOTDIR) return walk_failure(w.existing, name, err);
            missing(name);
            continue;
        }
        UniqueFd found(next);
        struct stat st {};
        if (::fstat(found.get(), &st) != 0) return walk_failure(w.existing, name, errno);
        if (!S_ISLNK(st.st_mode)) {
            parent = std::move(w.fd);
            w.fd = std::move(found);
            if (w.existing.back() != '/') w.existing.push_back('/');
            w.existing.append(name);
            continue;
        }
        if (++followed > kMaxLinks) return walk_failure(w.existing, name, ELOOP);
        auto text = link_text(found.get());
        if (!text) return walk_failure(w.existing, name, text.os_code() ? text.os_code() : EIO);
        if (text->empty()) {  // the kernel finds nothing at an empty link
            missing(name);
            continue;
        }
        UniqueFd here = dup_fd(w.fd.get());
        if (!here) return walk_failure(w.existing, name, errno);
        links.push_back(LinkFrame{w.existing, std::move(here), name, pending.size()});
        texts.push_back(std::move(*text));
        push_names(pending, texts.back());
        if (texts.back().front() == '/') {
            auto root = open_start(true);
            if (!root) return walk_failure("/", "", root.os_code());
            w.fd = std::move(*root);
            w.existing = "/";
            parent.reset();
        }
    }
    return w;
}

}  // namespace core
