#pragma once
// The commands the shell answers itself: the notification preferences,
// stopping a reply watcher and closing a workspace index.
#include "app/state.h"
#include "commands/table.h"

namespace app {

// agent_notify_prefs, agent_set_notify_prefs, agent_unwatch_reply and
// ws_index_close, all inline (agent_set_notify_prefs answers once the
// settings file is written, off the main thread).
void register_core_commands(commands::Table& table, const States& states);

}  // namespace app
