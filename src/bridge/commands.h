#pragma once
// The bridge's page commands: agent_info, agent_link and agent_unlink, and
// the approval commands agent_set_mode, agent_decide, agent_stop and
// agent_pending.
#include "bridge/env.h"
#include "commands/table.h"

namespace bridge {

// Adds the bridge's commands to `table`; each reads the states through
// `env`'s handles when it runs.
void register_commands(commands::Table& table, const Env& env);

}  // namespace bridge
