// Playing a sound of the freedesktop theme, and the icon file.
#include "notify/sound_icon.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/process.h"
#include "notify/private_dir.h"

namespace notify {

namespace {

constexpr const char* APP_ID = "ir.dorvenika.agent";
constexpr const char* ICON_NAME = "notification-icon.png";

}  // namespace

std::string sound_file_path(std::string_view name) {
    return "/usr/share/sounds/freedesktop/stereo/" + std::string(name) + ".oga";
}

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
    auto spawned = core::spawn_process({"sh", {"-c", script}});
    if (spawned.error != 0) return;
    (void)core::wait_process(spawned.pid);
}

std::optional<std::string> icon_cache_folder() {
    std::string base;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        std::string home = core::home_dir();
        if (home.empty()) return std::nullopt;
        base = home + "/.cache";
    }
    return base + "/" + APP_ID;
}

std::optional<std::string> place_icon(const std::optional<std::string>& folder) {
    const std::string_view png = notification_icon_png();
    const bool fallback = !folder;
    const std::string dir = folder ? *folder : fallback_dir();
    const std::string path = dir + "/" + ICON_NAME;
    // The fallback lies in the shared temporary folder: make sure it is a
    // private folder of ours before trusting anything inside it.
    if (fallback && !core::ensure_private_dir(dir)) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == png.size())
        return path;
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
    std::call_once(once, [] { path = place_icon(icon_cache_folder()); });
    return path;
}

}  // namespace notify
