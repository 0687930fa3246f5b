#pragma once
// Linking this computer to the user's account and forgetting the link:
// device_link, device_unlink, device_forget and the secret-store writes.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/agent_info.h"
#include "bridge/device_store.h"
#include "bridge/env.h"
#include "core/expected.h"
#include "core/http.h"

namespace bridge {

// The Secret Service item of `id` as a SecretStore (bridge/env.h).
SecretStore keyring_secret_store(const KeyringId& id);

struct LinkEnv {
    std::string api_base;
    std::shared_ptr<core::http::Client> client;
    SecretStore secrets;
    std::shared_ptr<DeviceStore> store;
};
// For one command, with a client of its own and the env's secret store.
// Waits until the program's device store has loaded. Blocks.
LinkEnv production_link_env(const Env& env);

// The host name, lossy UTF-8, trimmed; "linux" when empty; at most 80
// characters.
std::string device_name_from(std::string_view host_name);
std::string device_name();

// Forgets the device in the secret store, "device.json" and the store.
void device_forget(DeviceStore& store, const SecretStore& secrets);

// Registers the computer with the page's token; on success the store holds
// the new device. Errors are the page's texts ("network: {}", the server's
// message, ...).
core::Expected<void> device_link(const LinkEnv& env, const std::string& token);
// Tells the server (when a token is given and a device is linked), then
// forgets the device locally whatever the server said.
void device_unlink(const LinkEnv& env, const std::optional<std::string>& token);

}  // namespace bridge
