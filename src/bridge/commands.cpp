#include "bridge/commands.h"

#include "bridge/agent_info.h"
#include "bridge/approvals.h"
#include "bridge/device_link.h"

namespace bridge {

void register_commands(commands::Table& table, const Env& env) {
    register_approval_commands(table, env.approvals);
    register_agent_info_command(table, env);
    register_device_commands(table, env);
}

}  // namespace bridge
