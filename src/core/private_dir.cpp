/*
 * Decides whether the fallback settings folder may be trusted and prepares settings folders: the
 * fallback is recognised by its text with trailing slashes removed, and checked without following
 * a final link for its kind, owner and write bits.
 */
#include "core/private_dir.h"

#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "core/file_stat.h"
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
    auto st = file_stat(dir, FollowLinks::No);
    // Mode bits 022 are the group and other write bits, and both must be clear.
    return st && st->kind == FileKind::Directory && st->owner == ::geteuid() && (st->mode & 022) == 0;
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
