#pragma once
// What a path names, from one stat(2) (or lstat(2)) call: the one stat
// helper of the program.
//
// THREAD-SAFETY: no state; any thread. Reads the file system.
#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

namespace core {

enum class FileKind { Regular, Directory, Link, Other };
enum class FollowLinks { Yes, No };

struct FileStat {
    FileKind kind = FileKind::Other;
    uint64_t size = 0;
    mode_t mode = 0;
};

// Nothing when the path cannot be stat'ed (missing, no access, a NUL byte
// in it: see system_path).
// FollowLinks::No reports a link itself as FileKind::Link.
std::optional<FileStat> file_stat(const std::string& path, FollowLinks follow = FollowLinks::Yes);

// The common questions, links followed.
bool path_exists(const std::string& path);
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);

}  // namespace core
