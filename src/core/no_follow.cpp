#include "core/no_follow.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/file_stat.h"
#include "core/system_path.h"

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

}  // namespace core
