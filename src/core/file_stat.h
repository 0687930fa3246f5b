#pragma once
// What a path names, from one stat(2) (or lstat(2), fstatat(2)) call: the
// one stat helper of the program.
//
// THREAD-SAFETY: no state; any thread. Reads the file system.
#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>
#include <time.h>

namespace core {

enum class FileKind { Regular, Directory, Link, Other };
enum class FollowLinks { Yes, No };

struct FileStat {
    FileKind kind = FileKind::Other;
    uint64_t size = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    timespec modified{};
};

// Nothing when the path cannot be stat'ed (missing, no access, a NUL byte
// in it: see system_path); errno then tells why (ENOENT for the NUL byte).
// FollowLinks::No reports a link itself as FileKind::Link.
std::optional<FileStat> file_stat(const std::string& path, FollowLinks follow = FollowLinks::Yes);

// The same for `name` in the open folder `dir`.
std::optional<FileStat> file_stat_at(int dir, const std::string& name, FollowLinks follow = FollowLinks::Yes);

// The common questions, links followed.
bool path_exists(const std::string& path);
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);

}  // namespace core
