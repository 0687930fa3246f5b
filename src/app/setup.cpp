#include "app/setup.h"

#include <cstdlib>

#include "app/addresses.h"
#include "app/command_list.h"
#include "app/config.h"
#include "app/connect.h"
#include "app/lockdown.h"
#include "app/navigation.h"
#include "app/watchdog.h"
#include "bridge/device_store.h"
#include "bridge/loop.h"
#include "core/fs.h"
#include "core/private_dir.h"
#include "core/runtime.h"
#include "core/threads.h"
#include "core/user_dirs.h"
#include "notify/notifier.h"

namespace app {

namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The three tasks that keep the program alive; none is awaited or kept. The
// program cannot work without them: one that gets no thread ends the start.
core::Expected<void> start_background_tasks(const States& states) {
    std::stop_token stop = states.tasks.get_token();
    TRY(core::spawn("connect", [stop] { connect_main_window(stop); }));
    TRY(core::spawn("watchdog", [watchdog = states.watchdog.get(), stop] { watchdog_loop(*watchdog, stop); }));
    // The device store waits for the keyring, which may take a while: it
    // loads off the main thread while the window shows, and the bridge loop
    // starts once it has.
    auto start_bridge = [states, env = bridge_env(states)] {
        states.device_store.set(bridge::device_store_load(settings_dir() + "/device.json", [keyring = env.keyring] {
            return bridge::keyring_secret_lookup(keyring);
        }));
        // This thread has nothing else to do.
        if (!bridge::start_bridge_loop(env)) bridge::bridge_loop(env);
    };
    if (!core::blocking_detached(start_bridge)) TRY(core::spawn("bridge start", start_bridge));
    return core::ok();
}

}  // namespace

std::string settings_dir_from(const SettingsEnv& env) {
    auto base = core::user_dir_from(core::UserDir::Config, env.xdg_config_home, env.home.value_or(""));
    if (!base) return env.temp_dir + "/quelt-agent";
    return *base + "/" + std::string(APP_ID);
}

namespace {

SettingsEnv settings_env() {
    SettingsEnv e;
    e.xdg_config_home = env("XDG_CONFIG_HOME");
    std::string home = core::home_dir();
    if (!home.empty()) e.home = home;
    e.temp_dir = core::temp_dir();
    return e;
}

}  // namespace

std::string settings_dir() { return settings_dir_from(settings_env()); }

std::optional<std::string> app_data_folder() {
    auto base = core::user_dir(core::UserDir::Data);
    if (!base) return std::nullopt;
    return *base + "/" + std::string(APP_ID);
}

shell::WindowSpec main_window_spec(const std::string& app_url, std::shared_ptr<Watchdog> watchdog) {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.title = std::string(PRODUCT_NAME);
    spec.width = 1180;
    spec.height = 800;
    spec.min_width = 720;
    spec.min_height = 520;
    spec.url = shell::local_url("index.html");
    spec.scripts.push_back({std::string(lockdown_script()), true});
    spec.devtools = false;
    spec.drop_handler = false;
    spec.on_navigation = [app_url](const shell::NavigationRequest& n) { return main_on_navigation(app_url, n); };
    spec.on_new_window = [](const shell::NavigationRequest& n) { deny_new_window(n); };
    spec.on_page_load = [app_url, watchdog](shell::PageLoad event, const std::string& url) {
        main_on_page_load(*watchdog, app_url, event, url);
    };
    return spec;
}

core::Expected<void> setup_app(const States& states) {
    QUELT_ASSERT_MAIN_THREAD();
    const std::string dir = settings_dir();
    // A run killed part way on a file system without unnamed temporary
    // files leaves ours behind, one perhaps a copy of the device secret.
    if (core::settings_dir_trusted(dir)) core::remove_stale_temporaries(dir);
    states.notifier.set(notify::notifier_load(dir + "/notifications.json"));
    TRY(shell::create_window(main_window_spec(config_app_url(), states.watchdog.get())));
    return start_background_tasks(states);
}

}  // namespace app
