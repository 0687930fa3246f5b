/*
 * Writes and reads whole files. `write_all` repeats writes until every byte has gone. The
 * `write_atomic` functions build the new contents in a temporary file in the target's own folder,
 * unnamed where the file system allows. They give it its final mode, write it, fsync it, name it
 * through /proc when it was unnamed, close it, rename it over the target and fsync the folder.
 * `remove_stale_temporaries` clears named temporaries that `is_stale_temporary` recognises, and
 * the bounded readers read one byte past their limit to tell a long file from one that fits.
 */
#include "core/fs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/dir_stream.h"
#include "core/fd.h"
#include "core/file_stat.h"
#include "core/system_path.h"
#include "core/text.h"

namespace core {

// A write that returns 0 counts as a failure, so the loop cannot spin forever on a descriptor that
// takes nothing.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Example: parts {"ab","cde"} and writev returns 3. `done` 3 covers "ab" (2), leaving 1, so
// `first` becomes "de" and the next call sends it alone.
bool write_all(int fd, std::span<const std::string_view> parts) {
    // Up to this many parts go in one call; more take more calls.
    constexpr size_t GATHER = 8;
    // The part being written, less what went already; `parts` follow it.
    std::string_view first;
    for (;;) {
        // Empty parts are skipped here, so vec[0] never holds an empty part, and the function
        // returns true once only empty parts remain.
        while (first.empty() && !parts.empty()) {
            first = parts.front();
            parts = parts.subspan(1);
        }
        if (first.empty()) return true;
        iovec vec[GATHER];
        vec[0] = {const_cast<char*>(first.data()), first.size()};
        size_t count = 1;
        for (size_t i = 0; count < GATHER && i < parts.size(); ++i)
            vec[count++] = {const_cast<char*>(parts[i].data()), parts[i].size()};
        ssize_t n = ::writev(fd, vec, static_cast<int>(count));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        auto done = static_cast<size_t>(n);
        if (done < first.size()) {
            first.remove_prefix(done);
            continue;
        }
        done -= first.size();
        first = {};
        // Whole parts went, and perhaps the front of one more.
        while (done > 0) {
            std::string_view next = parts.front();
            parts = parts.subspan(1);
            if (done < next.size()) first = next.substr(done);
            done -= std::min(done, next.size());
        }
    }
}

namespace {

// "name" gives ".", "/name" gives "/", "/a/b" gives "/a".
std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string random_suffix() {
    // One generator per thread, seeded once, so threads never share its state without a lock.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}", rng());
}

constexpr std::string_view TEMP_PREFIX = ".quelt-";
constexpr std::string_view TEMP_SUFFIX = ".tmp";

// Always 7 + 16 + 4 = 27 bytes, which is the length `is_stale_temporary` checks for.
std::string temp_name() { return fmt::format("{}{}{}", TEMP_PREFIX, random_suffix(), TEMP_SUFFIX); }

// A temporary file in `dir`. Preferably without a name (O_TMPFILE): a
// program killed part way then leaves nothing behind. `named` tells which.
int open_temp(int dir, mode_t create_mode, bool unnamed, std::string& name, bool& named) {
    // O_TMPFILE names the folder itself; when `unnamed` is false the named path is taken at once.
    int fd = unnamed ? ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode) : -1;
    if (fd >= 0) {
        named = false;
        return fd;
    }
    // The file system keeps no unnamed files: a named one with our pattern,
    // which remove_stale_temporaries clears away.
    named = true;
    // Only a clash (EEXIST) is retried, up to 8 times; any other error returns straight away with
    // errno set.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Short and fixed-length, so a name near the 255-byte limit still fits.
        name = temp_name();
        fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Gives a complete unnamed file a temporary name beside its final one.
bool name_temp(int fd, int dir, std::string& name) {
    const std::string proc = fmt::format("/proc/self/fd/{}", fd);
    for (int attempt = 0; attempt < 8; ++attempt) {
        name = temp_name();
        // AT_SYMLINK_FOLLOW makes the /proc/self/fd entry resolve to the open file, so an unnamed
        // file gets a link in `dir`; this needs /proc to be mounted.
        if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

Expected<void> write_at_impl(int dir, const std::string& name, std::string_view data, mode_t mode, bool force_mode,
                             bool unnamed = true) {
    auto st = file_stat_at(dir, name, FollowLinks::No);
    // Never through a link: the callers that may follow one resolve it
    // themselves first.
    if (st && st->kind == FileKind::Link) return fail_os(ELOOP);
    if (st && st->kind == FileKind::Directory) return fail_os(EISDIR);

    std::string tmp;
    bool named = false;
    // With `force_mode` the file starts at 0600 and is then fchmod'ed. fchmod ignores the umask,
    // so the exact `mode` applies. A new file without `force_mode` keeps `mode` less the umask.
    UniqueFd file(open_temp(dir, force_mode ? 0600 : mode, unnamed, tmp, named));
    if (!file) return fail_os(errno);
    const int fd = file.get();

    // Closes before unlinking, and unlinks only a named file: an unnamed one disappears with its
    // descriptor.
    auto abandon = [&](int err) {
        file.reset();
        if (named) ::unlinkat(dir, tmp.c_str(), 0);
        return fail_os(err);
    };
    if (force_mode) {
        if (::fchmod(fd, mode) != 0) return abandon(errno);
    } else if (st) {
        if (::fchmod(fd, st->mode & 07777) != 0) return abandon(errno);
    }
    if (!write_all(fd, data)) return abandon(errno);
    if (::fsync(fd) != 0) return abandon(errno);
    if (!named) {
        if (!name_temp(fd, dir, tmp)) {
            // No /proc to name it by: the same write through a named file.
            file.reset();
            // The unnamed file is dropped without a trace and the whole write starts again with a
            // named temporary, so the data is written twice.
            return write_at_impl(dir, name, data, mode, force_mode, false);
        }
        named = true;
    }
    // A late write error shows at the close.
    if (::close(file.release()) != 0) {
        int err = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        return fail_os(err);
    }
    // The rename replaces the target in one step; when it fails the old file stays whole and the
    // temporary is removed.
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        int err = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        return fail_os(err);
    }
    ::fsync(dir);
    return ok();
}

Expected<void> write_atomic_impl(const std::string& requested, std::string_view data, mode_t mode, bool force_mode,
                                 LinkPolicy links) {
    if (requested.empty()) return fail_os(ENOENT);
    TRY(system_path(requested));
    std::string path = requested;
    // Under Refuse no stat is made here: a link at the final name then fails with ELOOP in
    // `write_at_impl`.
    auto lst = links == LinkPolicy::Follow ? file_stat(path, FollowLinks::No) : std::nullopt;
    if (lst && lst->kind == FileKind::Link) {
        // A link is kept as a link: its target is what gets replaced.
        char resolved[PATH_MAX];
        // realpath resolves every link on the way, so the name replaced is the target's own; a
        // link whose target does not exist fails here.
        if (!::realpath(path.c_str(), resolved)) return fail_os(errno);
        path = resolved;
    }
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path that ends in "/" leaves no last name.
    if (name.empty()) return fail_os(EISDIR);
    UniqueFd dir(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail_os(errno);
    return write_at_impl(dir.get(), name, data, mode, force_mode);
}

}  // namespace

Expected<void> write_atomic(const std::string& path, std::string_view data, mode_t mode, LinkPolicy links) {
    return write_atomic_impl(path, data, mode, false, links);
}

Expected<void> write_atomic_mode(const std::string& path, std::string_view data, mode_t mode, LinkPolicy links) {
    return write_atomic_impl(path, data, mode, true, links);
}

Expected<void> write_atomic_at(int dir, const std::string& name, std::string_view data, mode_t mode) {
    // Exactly one entry name, so the write cannot leave `dir`.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." ||
        name == "..")
        return fail_os(EINVAL);
    return write_at_impl(dir, name, data, mode, false);
}

bool is_stale_temporary(std::string_view name) {
    if (name.size() != TEMP_PREFIX.size() + 16 + TEMP_SUFFIX.size()) return false;
    if (!name.starts_with(TEMP_PREFIX) || !name.ends_with(TEMP_SUFFIX)) return false;
    for (char c : name.substr(TEMP_PREFIX.size(), 16))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void remove_stale_temporaries(const std::string& dir) {
    auto d = DirStream::adopt(UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!d) return;
    // Names are collected first and removed after the pass, so unlinking does not disturb the
    // readdir walk.
    std::vector<std::string> stale;
    while (struct dirent* e = d.next())
        if (is_stale_temporary(e->d_name)) stale.emplace_back(e->d_name);
    for (const auto& name : stale) {
        // Only files of ours: never a folder or a link planted under the name.
        auto st = file_stat_at(d.fd(), name, FollowLinks::No);
        // Checked again without following links, as the name may have been replaced since the
        // listing.
        if (st && st->kind == FileKind::Regular && st->owner == ::geteuid()) ::unlinkat(d.fd(), name.c_str(), 0);
    }
}

std::pair<std::optional<BoundedRead>, ReadError> read_regular_file(const std::string& path, uint64_t limit) {
    auto name = system_path(path);
    if (!name) return {std::nullopt, ReadError{ENOENT, false, name.error()}};
    // O_NONBLOCK: opening a FIFO without a writer must not hang.
    UniqueFd file(::open(*name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        int err = errno;
        return {std::nullopt, ReadError{err, false, os_error(err)}};
    }
    return read_regular_fd(file.get(), limit);
}

std::pair<std::optional<BoundedRead>, ReadError> read_regular_fd(int fd, uint64_t limit) {
    // The open file itself: the name may have changed since.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        return {std::nullopt, ReadError{err, false, os_error(err)}};
    }
    if (!S_ISREG(st.st_mode)) return {std::nullopt, ReadError{0, true, "not a regular file"}};
    BoundedRead out;
    // One byte past the limit shows whether the file is longer. Example: limit 10 and a 15-byte
    // file read 11 bytes, which are cut to 10 with `truncated` set.
    uint64_t want = limit + 1;
    // Reserves no more than could ever be kept, whatever size fstat reports.
    uint64_t hint = static_cast<uint64_t>(st.st_size) < want ? static_cast<uint64_t>(st.st_size) : want;
    out.bytes.reserve(static_cast<size_t>(hint));
    char buf[65536];
    while (out.bytes.size() < want) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(sizeof buf, want - out.bytes.size()));
        ssize_t n = ::read(fd, buf, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            return {std::nullopt, ReadError{err, false, os_error(err)}};
        }
        // End of file before `want`: the whole file fits within the limit.
        if (n == 0) break;
        out.bytes.append(buf, static_cast<size_t>(n));
    }
    if (out.bytes.size() > limit) {
        out.bytes.resize(static_cast<size_t>(limit));
        out.truncated = true;
    }
    return {std::move(out), ReadError{}};
}

Expected<void> ensure_private_dir(const std::string& path) {
    // Parents are ordinary folders; only the last one is ours alone.
    std::string parent = parent_of(path);
    if (parent != path && parent != "/" && parent != ".") {
        // A missing parent is made by this same function. Its result is ignored: should that fail,
        // the mkdir below reports the error.
        if (!file_stat(parent)) {
            auto made = ensure_private_dir(parent);
            (void)made;
        }
    }
    // An existing entry is accepted here and then checked without following links: a link at
    // `path` fails as not a folder.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail_os(errno);
    auto st = file_stat(path, FollowLinks::No);
    if (!st) return fail_os(errno);
    if (st->kind != FileKind::Directory) return fail(fmt::format("{} is not a folder", path));
    if (st->owner != ::geteuid()) return fail(fmt::format("{} belongs to another user", path));
    // Changes the mode only when it differs from 0700.
    if ((st->mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return fail_os(errno);
    return ok();
}

std::string temp_dir() {
    const char* t = std::getenv("TMPDIR");
    // A relative or empty TMPDIR is ignored.
    if (t && t[0] == '/') return t;
    return "/tmp";
}

std::string home_dir() {
    const char* h = std::getenv("HOME");
    // An empty HOME falls through to the passwd entry; a lookup that fails or needs more than 4096
    // bytes gives an empty string.
    if (h && h[0]) return h;
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir) return result->pw_dir;
    return {};
}

}  // namespace core
