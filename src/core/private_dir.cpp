#include "core/private_dir.h"

#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/text.h"

namespace core {

namespace {

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string fallback_dir() { return without_trailing_slashes(temp_dir()) + "/quelt-agent"; }

bool is_fallback_dir(const std::string& dir) { return without_trailing_slashes(dir) == fallback_dir(); }

bool is_private_dir(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

bool settings_dir_trusted(const std::string& dir) { return !is_fallback_dir(dir) || is_private_dir(dir); }

Expected<void> prepare_settings_dir(const std::string& dir) {
    if (is_fallback_dir(dir)) return ensure_private_dir(dir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(os_error(ec.value()));
    return ok();
}

}  // namespace core
