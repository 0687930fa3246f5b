// Every command family of the program, one line each, and what each
// subsystem is handed.
#include "app/command_list.h"

#include "app/addresses.h"
#include "app/commands_folder.h"
#include "app/commands_notify.h"
#include "app/commands_window.h"
#include "app/config.h"
#include "bridge/commands.h"
#include "chatgpt/commands.h"
#include "mention/commands.h"

namespace app {

// Fills a fresh Env from the states' handles. env.client is one client made here, while
// make_client lets the bridge make more of the same recipe.
bridge::Env bridge_env(const States& states) {
    bridge::Env env;
    env.api_base = config_api_base();
    env.client = make_bridge_http_client();
    env.make_client = make_bridge_http_client;
    env.keyring = {std::string(APP_ID), config_api_base()};
    env.approvals = states.approvals;
    env.status = states.status;
    env.device_store = states.device_store;
    env.watchers = states.watchers;
    env.notifier = states.notifier;
    env.notify_display = states.notify_display;
    env.running = states.running;
    env.memory_locks = states.memory_locks;
    env.browser_sessions = states.browser_sessions;
    // The bridge gets its stop token from the program's task set.
    env.stop = states.tasks.get_token();
    bridge::set_production_seams(env);
    return env;
}

// Families come in the order they are pushed. Each call builds them anew, so bridge_env and the
// chatgpt row make new HTTP clients every time.
std::vector<CommandFamily> command_families(const States& states) {
    std::vector<CommandFamily> families;
    families.push_back({"window", window_commands(states)});
    families.push_back({"folder", folder_commands(states)});
    families.push_back({"notify", notify_commands(states)});
    families.push_back({"bridge", bridge::page_commands(bridge_env(states))});
    families.push_back({"mention", mention::page_commands({states.mentions})});
    families.push_back({"chatgpt", chatgpt::page_commands({config_api_base(), make_import_http_client()})});
    return families;
}

// Each family's rows are moved into the table; the family names themselves are not passed on.
void register_all_commands(commands::Table& table, const States& states) {
    for (auto& family : command_families(states)) table.add_all(std::move(family.rows));
}

}  // namespace app
