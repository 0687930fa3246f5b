#pragma once
// What the bridge needs of the rest of the program: the API's address and
// client, the keyring entry's identity, handles to the shared states, the
// clock, and the seams through which it reaches the page, the user and its
// own tasks. The program fills one Env at start-up (the seams through
// set_production_seams); the bridge's commands, its loop and its tool-call
// tasks all read that one. Tests fill their own.
//
// THREAD-SAFETY: immutable after start-up; the handles and the seams are
// thread-safe.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/clock.h"
#include "core/handle.h"
#include "core/http.h"
#include "core/json.h"
#include "notify/send.h"
#include "tools/tool_call.h"

namespace browser {
class BrowserSessions;
}

namespace notify {
class DbusDisplay;
class Notifier;
class Watchers;
}  // namespace notify

namespace tools {
class MemoryLocks;
}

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

// Where the secret is kept besides "device.json". Production uses the
// Secret Service; tests may give their own.
struct SecretStore {
    // True when the store took the secret.
    std::function<bool(const std::string& secret)> set;
    // Deletes the stored secret; failures are ignored.
    std::function<void()> remove;
};

struct Env {
    std::string api_base;                        // no trailing "/"
    std::shared_ptr<core::http::Client> client;  // the bridge's 40-second client
    // A new client like `client`, for one link or unlink command: its
    // request never goes out on a connection the loop or another command
    // left open.
    std::function<std::shared_ptr<core::http::Client>()> make_client;
    KeyringId keyring;
    // Read when they are used: by a call as it arrives, by the loop as it
    // starts. The browser sessions only when a browser call starts, so that
    // a call waiting for approval does not keep them (and their browsers)
    // alive at exit.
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

    // Not owned. The machine's clock lives as long as the program; a test's
    // must outlive the loop and every call started with this env (the loop
    // ends its offline timers before it returns).
    core::Clock* clock = &core::real_clock();

    // The seams. set_production_seams fills them; tests give their own.
    SecretStore secrets;
    // An event for the page.
    std::function<void(const std::string& event, const core::OrderedJson& payload)> emit;
    // A notification for the user; returns at once.
    std::function<void(notify::NotifyRequest request)> notify;
    // Runs one received call with `env`; returns at once (it starts a task).
    std::function<void(const Env& env, std::string secret, tools::ToolCall call)> start_call;
};

// The seams as the program runs them: the Secret Service item of
// `env.keyring`, the shell's page events, notifications through the
// notifier and display of `env`, and a task per call. Fill the rest first.
void set_production_seams(Env& env);

}  // namespace bridge
