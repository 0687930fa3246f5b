/*
 * Fills the Env's seams: secrets from env.keyring, page events through the shell, notifications
 * through the notifier and display handles copied into the lambda here, and one task per tool call
 * through start_call_task.
 */
#include "bridge/env.h"

#include "bridge/device_link.h"
#include "bridge/runner.h"
#include "shell/shell.h"

namespace bridge {

void set_production_seams(Env& env) {
    env.clock = &core::real_clock();
    env.secrets = keyring_secret_store(env.keyring);
    env.emit = [](const std::string& event, const core::OrderedJson& payload) { shell::emit(event, payload); };
    env.notify = [notifier = env.notifier, display = env.notify_display](notify::NotifyRequest request) {
        notify::notify_in_background(notifier, display, std::move(request));
    };
    env.start_call = [](const Env& shared, std::string secret, tools::ToolCall call) {
        start_call_task(shared, std::move(secret), std::move(call));
    };
}

}  // namespace bridge
