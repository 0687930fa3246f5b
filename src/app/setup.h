#pragma once
// The setup hook: loads the two settings files into their states, opens
// window "main" on the local "index.html" with the lock-down script and its
// guards, and starts the background tasks.
#include <memory>
#include <optional>
#include <string>

#include "app/state.h"
#include "core/expected.h"
#include "shell/shell.h"

namespace app {

// What names the settings folder.
struct SettingsEnv {
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> home;  // the home folder, if any
    std::string temp_dir;             // TMPDIR, else "/tmp"
};
// XDG_CONFIG_HOME when absolute, else "<home>/.config", joined with the
// application identifier; without either, "<temp>/quelt-agent".
std::string settings_dir_from(const SettingsEnv& env);
// The same from this process's environment.
std::string settings_dir();
// The application data folder: XDG_DATA_HOME when absolute, else
// "<home>/.local/share", joined with the application identifier; nothing
// when neither names it.
std::optional<std::string> app_data_folder();

// Window "main" as the setup hook creates it; `app_url` goes to the guards,
// `watchdog` to the page-load hook.
shell::WindowSpec main_window_spec(const std::string& app_url, std::shared_ptr<Watchdog> watchdog);

// The hook itself: fills the Notifier of `states`, opens window "main" and
// starts the background tasks; the DeviceStore is filled off the main thread
// and the bridge loop starts once it is. Main thread, once. Fails only when
// the window cannot be created; nothing is started then.
core::Expected<void> setup_app(const States& states);

}  // namespace app
