#pragma once
// The commands of window "main"'s life: the page's heartbeat, links and the
// payment window, and the workspace folder commands.
#include "app/state.h"
#include "commands/table.h"

namespace app {

// agent_alive, agent_open_url, agent_pay (inline); agent_path_status,
// agent_pick_folder, agent_project_context (tasks).
void register_window_commands(commands::Table& table, const States& states);

}  // namespace app
