#pragma once
// The program's shared states, made at start-up in this order: Approvals,
// Status, Watchers, DbusDisplay, Watchdog, Mentions, RunningChats,
// MemoryLocks, BrowserProcesses, BrowserSessions; then DeviceStore and
// Notifier by the setup hook. Each state guards its own data. The program
// owns one States and hands copies of its handles to each subsystem through
// that subsystem's env struct; nothing looks them up by itself.
//
// THREAD-SAFETY: the handles are thread-safe; a States is filled at
// start-up and its handles never change afterwards (the slots they share
// do).
#include <stop_token>

#include "core/handle.h"

namespace bridge {
class Approvals;
struct Status;
class DeviceStore;
class RunningChats;
}  // namespace bridge
namespace browser {
class BrowserProcesses;
class BrowserSessions;
}  // namespace browser
namespace notify {
class DbusDisplay;
class Notifier;
class Watchers;
}  // namespace notify
namespace tools {
class MemoryLocks;
}
namespace mention {
class Mentions;
}
namespace app {
class Watchdog;

struct States {
    core::Handle<bridge::Approvals> approvals;
    core::Handle<bridge::Status> status;
    core::Handle<notify::Watchers> watchers;
    core::Handle<notify::DbusDisplay> notify_display;
    core::Handle<app::Watchdog> watchdog;
    core::Handle<mention::Mentions> mentions;
    core::Handle<bridge::RunningChats> running;
    core::Handle<tools::MemoryLocks> memory_locks;
    core::Handle<browser::BrowserProcesses> browser_processes;
    core::Handle<browser::BrowserSessions> browser_sessions;
    core::Handle<bridge::DeviceStore> device_store;
    core::Handle<notify::Notifier> notifier;
    // Stops the long-lived tasks (connect, watchdog, bridge loop, offline
    // timers); requested at exit.
    std::stop_source tasks;
};

}  // namespace app
