#pragma once
// agent_notify (a task: it waits for the desktop) and agent_watch_reply
// (inline: it only starts the watcher's task).
#include "app/state.h"
#include "commands/table.h"

namespace app {

void register_notify_commands(commands::Table& table, const States& states);

}  // namespace app
