#pragma once
// The notify family: the page's notifications, their preferences and the
// reply watchers.
#include <vector>

#include "app/state.h"
#include "commands/command.h"

namespace app {

// agent_notify (a task: it waits for the desktop); agent_notify_prefs,
// agent_set_notify_prefs (it answers once the settings file is written, off
// the main thread), agent_watch_reply (it only starts the watcher's task) and
// agent_unwatch_reply, all inline.
std::vector<commands::Command> notify_commands(const States& states);

}  // namespace app
