// Every command family of the program, one line each, and what each
// subsystem is handed.
#include "app/command_list.h"

#include "app/addresses.h"
#include "app/browser_tool.h"
#include "app/commands_core.h"
#include "app/commands_notify.h"
#include "app/commands_window.h"
#include "app/config.h"
#include "bridge/commands.h"
#include "chatgpt/commands.h"
#include "mention/commands.h"

namespace app {

bridge::Env bridge_env(const States& states) {
    bridge::Env env;
    env.api_base = config_api_base();
    env.client = shared_http_client();
    env.keyring = {std::string(APP_ID), config_api_base()};
    env.approvals = states.approvals;
    env.status = states.status;
    env.device_store = states.device_store;
    env.watchers = states.watchers;
    env.notifier = states.notifier;
    env.running = states.running;
    env.run_browser = browser_tool_runner(states.browser_sessions);
    env.stop = states.tasks.get_token();
    return env;
}

void register_all_commands(commands::Table& table, const States& states) {
    register_core_commands(table, states);
    register_window_commands(table, states);
    bridge::register_commands(table, bridge_env(states));
    register_notify_commands(table, states);
    mention::register_commands(table, {states.mentions});
    chatgpt::register_commands(table, {config_api_base(), import_http_client()});
}

}  // namespace app
