#include "core/no_follow.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_stat.h"
#include "core/system_path.h"
#include "core/text.h"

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
            // Some kernels answer ENOTDIR for a link opened as a folder.
            if (err == ENOTDIR && entry_kind_at(current.get(), name) == EntryKind::Link) err = ELOOP;
            return fail_os(err);
        }
        current = UniqueFd(next);
    }
    return current;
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
