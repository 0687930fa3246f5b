// Playing a sound of the freedesktop theme, and the icon file.
#include "notify/sound_icon.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/file_stat.h"
#include "core/fs.h"
#include "core/private_dir.h"
#include "core/process.h"
#include "core/user_dirs.h"
#include "core/version.h"

namespace notify {

namespace {

constexpr const char* ICON_NAME = "notification-icon.png";

}  // namespace

// The stereo folder of the freedesktop sound theme: for example "message" gives
// ".../stereo/message.oga".
std::string sound_file_path(std::string_view name) {
    return "/usr/share/sounds/freedesktop/stereo/" + std::string(name) + ".oga";
}

// Each player runs only when the shell finds it. canberra-gtk-play takes the theme name, while
// paplay and pw-play need the file, so they run only when it is readable. When none applies, the
// script does nothing.
std::string player_script(std::string_view name) {
    const std::string file = sound_file_path(name);
    std::string s;
    s += "if command -v canberra-gtk-play >/dev/null 2>&1; then canberra-gtk-play -i ";
    s += name;
    s += " -d quelt; elif command -v paplay >/dev/null 2>&1 && [ -r ";
    s += file;
    s += " ]; then paplay ";
    s += file;
    s += "; elif command -v pw-play >/dev/null 2>&1 && [ -r ";
    s += file;
    s += " ]; then pw-play ";
    s += file;
    s += "; fi";
    return s;
}

void play_notification_sound(std::string_view name) {
    std::string script = player_script(name);
    auto spawned = core::spawn_process("sh", {"-c", script});
    // A spawn that reports an error leaves no child to wait for. Otherwise the wait reaps the
    // child.
    if (spawned.error != 0) return;
    (void)core::wait_process(spawned.pid);
}

// nullopt when no cache folder can be named; notification_icon_path then has place_icon use the
// fallback folder.
std::optional<std::string> icon_cache_folder() {
    auto base = core::user_dir(core::UserDir::Cache);
    if (!base) return std::nullopt;
    return *base + "/" + QUELT_APP_ID;
}

std::optional<std::string> place_icon(const std::optional<std::string>& folder) {
    const std::string_view png = notification_icon_png();
    const bool fallback = !folder;
    const std::string dir = folder ? *folder : core::fallback_dir();
    const std::string path = dir + "/" + ICON_NAME;
    // The fallback lies in the shared temporary folder: make sure it is a
    // private folder of ours before trusting anything inside it.
    if (fallback && !core::ensure_private_dir(dir)) return std::nullopt;
    auto st = core::file_stat(path);
    // An existing regular file of exactly the PNG's size is returned without rewriting. Anything
    // else at the path is replaced by the atomic write.
    if (st && st->kind == core::FileKind::Regular && st->size == png.size()) return path;
    // ensure_private_dir has already made the fallback folder, so only the cache folder and its
    // parents are created here.
    if (!fallback) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return std::nullopt;
    }
    if (!core::write_atomic(path, png, 0666)) return std::nullopt;
    return path;
}

std::optional<std::string> notification_icon_path() {
    static std::once_flag once;
    static std::optional<std::string> path;
    // call_once runs the placement once per process, and concurrent first callers wait for it. A
    // nullopt result is kept for every later call.
    std::call_once(once, [] { path = place_icon(icon_cache_folder()); });
    return path;
}

}  // namespace notify
