#include "core/file_stat.h"

#include <sys/stat.h>

#include "core/system_path.h"

namespace core {

std::optional<FileStat> file_stat(const std::string& path, FollowLinks follow) {
    auto name = system_path(path);
    if (!name) return std::nullopt;
    struct stat st {};
    const int rc = follow == FollowLinks::Yes ? ::stat(*name, &st) : ::lstat(*name, &st);
    if (rc != 0) return std::nullopt;
    FileStat out;
    out.kind = S_ISREG(st.st_mode)   ? FileKind::Regular
               : S_ISDIR(st.st_mode) ? FileKind::Directory
               : S_ISLNK(st.st_mode) ? FileKind::Link
                                     : FileKind::Other;
    out.size = static_cast<uint64_t>(st.st_size);
    out.mode = st.st_mode;
    return out;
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
