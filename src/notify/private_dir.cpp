#include "notify/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"

namespace notify {

namespace {

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string fallback_dir() {
    return without_trailing_slashes(core::temp_dir()) + "/quelt-agent";
}

bool is_fallback_dir(const std::string& dir) {
    return without_trailing_slashes(dir) == fallback_dir();
}

bool is_private_dir(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace notify
