#pragma once
// What the bridge needs of the rest of the program: the API's address and
// client, the keyring entry's identity and handles to the shared states.
// The program fills one Env at start-up; the bridge's commands, its loop and
// its tool-call tasks each take what they need from it.
//
// THREAD-SAFETY: immutable after start-up; the handles are thread-safe.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/handle.h"
#include "core/http.h"
#include "tools/run.h"

namespace browser {
class BrowserSessions;
}

namespace notify {
class DbusDisplay;
class Notifier;
class Watchers;
}  // namespace notify

namespace bridge {

class Approvals;
struct Status;
class DeviceStore;
class RunningChats;

// Names the Secret Service item of the device secret.
struct KeyringId {
    std::string service;  // the application identifier
    std::string user;     // the API base
};

struct Env {
    std::string api_base;                        // no trailing "/"
    std::shared_ptr<core::http::Client> client;  // the shared 40-second client
    // A new client like `client`, for one link or unlink command: its
    // request never goes out on a connection the loop or another command
    // left open.
    std::function<std::shared_ptr<core::http::Client>()> make_client;
    KeyringId keyring;
    core::Handle<Approvals> approvals;
    core::Handle<Status> status;
    core::Handle<DeviceStore> device_store;  // filled by the setup hook
    core::Handle<notify::Watchers> watchers;
    core::Handle<notify::Notifier> notifier;  // filled by the setup hook
    core::Handle<notify::DbusDisplay> notify_display;
    core::Handle<RunningChats> running;
    core::Handle<tools::MemoryLocks> memory_locks;
    core::Handle<browser::BrowserSessions> browser_sessions;
    // Ends the loop and its offline timers; the program requests it at exit.
    std::stop_token stop;
};

}  // namespace bridge
