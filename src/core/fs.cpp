#include "core/fs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.h"

namespace core {

namespace {

std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}", rng());
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

Expected<void> write_atomic_impl(const std::string& requested, std::string_view data, mode_t mode, bool force_mode) {
    std::string path = requested;
    // A link is kept as a link: its target is what gets replaced.
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char resolved[PATH_MAX];
        if (!::realpath(path.c_str(), resolved)) return fail(last_os_error());
        path = resolved;
    }
    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));

    std::string dir = parent_of(path);
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        // Short and fixed-length, so a name near the 255-byte limit still fits.
        tmp = fmt::format("{}/.quelt-{}.tmp", dir, random_suffix());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, force_mode ? 0600 : mode);
        if (fd < 0 && errno != EEXIST) return fail(last_os_error());
    }
    if (fd < 0) return fail(os_error(EEXIST));

    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(os_error(err));
    };
    if (force_mode) {
        if (::fchmod(fd, mode) != 0) return abandon(errno);
    } else if (exists) {
        if (::fchmod(fd, st.st_mode & 07777) != 0) return abandon(errno);
    }
    if (!write_all(fd, data)) return abandon(errno);
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error(err));
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return ok();
}

}  // namespace

Expected<void> write_atomic(const std::string& path, std::string_view data, mode_t mode) {
    return write_atomic_impl(path, data, mode, false);
}

Expected<void> write_atomic_mode(const std::string& path, std::string_view data, mode_t mode) {
    return write_atomic_impl(path, data, mode, true);
}

std::pair<std::optional<BoundedRead>, ReadError> read_regular_file(const std::string& path, uint64_t limit) {
    // O_NONBLOCK: opening a FIFO without a writer must not hang.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        return {std::nullopt, ReadError{err, false, os_error(err)}};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return {std::nullopt, ReadError{err, false, os_error(err)}};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return {std::nullopt, ReadError{0, true, "not a regular file"}};
    }
    BoundedRead out;
    uint64_t want = limit + 1;
    uint64_t hint = static_cast<uint64_t>(st.st_size) < want ? static_cast<uint64_t>(st.st_size) : want;
    out.bytes.reserve(static_cast<size_t>(hint));
    char buf[65536];
    while (out.bytes.size() < want) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(sizeof buf, want - out.bytes.size()));
        ssize_t n = ::read(fd, buf, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return {std::nullopt, ReadError{err, false, os_error(err)}};
        }
        if (n == 0) break;
        out.bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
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
        struct stat pst {};
        if (::stat(parent.c_str(), &pst) != 0) {
            auto made = ensure_private_dir(parent);
            (void)made;
        }
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(last_os_error());
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", path));
    if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", path));
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return fail(last_os_error());
    return ok();
}

std::string temp_dir() {
    const char* t = std::getenv("TMPDIR");
    if (t && t[0] == '/') return t;
    return "/tmp";
}

std::string home_dir() {
    const char* h = std::getenv("HOME");
    if (h && h[0]) return h;
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir) return result->pw_dir;
    return {};
}

}  // namespace core
