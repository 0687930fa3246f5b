// Every command family of the program, one line each.
#include "app/commands_core.h"
#include "app/commands_notify.h"
#include "app/commands_window.h"
#include "app/dispatcher.h"
#include "bridge/agent_info.h"
#include "bridge/approvals.h"
#include "bridge/device_link.h"
#include "mention/commands.h"

namespace app {

void register_all_commands() {
    register_core_commands();
    register_window_commands();
    bridge::register_approval_commands();
    bridge::register_agent_info_command();
    bridge::register_device_commands();
    register_notify_commands();
    mention::register_mention_commands();
}

}  // namespace app
