#pragma once
// The notification sound player and the notification icon file.
#include <optional>
#include <string>
#include <string_view>

namespace notify {

// "/usr/share/sounds/freedesktop/stereo/" + name + ".oga".
std::string sound_file_path(std::string_view name);
// The shell script that plays `name` with canberra-gtk-play, else paplay,
// else pw-play. The name is inserted as it is; callers pass fixed names.
std::string player_script(std::string_view name);
// Runs "sh -c <script>" with the null device on all three standard streams
// and waits for it. Nothing is reported. Blocks.
void play_notification_sound(std::string_view name);

// The embedded PNG.
std::string_view notification_icon_png();
// The application cache folder (XDG_CACHE_HOME when absolute, else
// ~/.cache, joined with the application identifier), or nullopt.
std::optional<std::string> icon_cache_folder();
// Places the icon in `folder`, or in the per-user fallback folder under the
// temporary folder when `folder` is nullopt. A file of exactly the icon's
// size is taken as it is. nullopt when the folder or file cannot be made.
std::optional<std::string> place_icon(const std::optional<std::string>& folder);
// The process's icon path, made once on first use. Blocks on first use.
std::optional<std::string> notification_icon_path();

}  // namespace notify
