#pragma once
// The window family: the commands of window "main"'s life, the page's
// heartbeat, links and the payment window. All run inline.
#include <vector>

#include "app/state.h"
#include "commands/command.h"

namespace app {

// agent_alive, agent_open_url and agent_pay.
std::vector<commands::Command> window_commands(const States& states);

}  // namespace app
