#pragma once
// agent_notify (a task: it waits for the desktop) and agent_watch_reply
// (inline: it only starts the watcher's task).
namespace app {

void register_notify_commands();

}  // namespace app
