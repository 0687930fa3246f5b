#pragma once
// The bridge family: agent_info, agent_link and agent_unlink (tasks), and
// the approval commands agent_set_mode, agent_decide, agent_stop and
// agent_pending (inline).
#include <vector>

#include "bridge/env.h"
#include "commands/command.h"

namespace bridge {

// The bridge's rows; each body reads the states through `env`'s handles when
// it runs.
std::vector<commands::Command> page_commands(const Env& env);

}  // namespace bridge
