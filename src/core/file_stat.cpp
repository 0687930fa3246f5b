#include "core/file_stat.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/system_path.h"

namespace core {

namespace {

std::optional<FileStat> stat_name(int dir, const std::string& path, FollowLinks follow) {
    auto name = system_path(path);
    if (!name) {
        errno = ENOENT;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstatat(dir, *name, &st, follow == FollowLinks::Yes ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    FileStat out;
    out.kind = S_ISREG(st.st_mode)   ? FileKind::Regular
               : S_ISDIR(st.st_mode) ? FileKind::Directory
               : S_ISLNK(st.st_mode) ? FileKind::Link
                                     : FileKind::Other;
    out.size = static_cast<uint64_t>(st.st_size);
    out.mode = st.st_mode;
    out.owner = st.st_uid;
    out.modified = st.st_mtim;
    return out;
}

}  // namespace

std::optional<FileStat> file_stat(const std::string& path, FollowLinks follow) {
    return stat_name(AT_FDCWD, path, follow);
}

std::optional<FileStat> file_stat_at(int dir, const std::string& name, FollowLinks follow) {
    return stat_name(dir, name, follow);
}

bool path_exists(const std::string& path) { return file_stat(path).has_value(); }

bool is_regular_file(const std::string& path) {
    auto st = file_stat(path);
    return st && st->kind == FileKind::Regular;
}

bool is_directory(const std::string& path) {
    auto st = file_stat(path);
    return st && st->kind == FileKind::Directory;
}

}  // namespace core
