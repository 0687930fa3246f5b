#pragma once
// The linked device: the DeviceStore state, its settings file "device.json"
// and the Secret Service entry that keeps the device secret.
//
// THREAD-SAFETY: DeviceStore is thread-safe; one lock guards the device and
// the secret together and is never held across a wait.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/env.h"
#include "core/expected.h"

namespace bridge {

struct Device {
    std::string id;
    std::string name;
    bool operator==(const Device&) const = default;
};

// The record of "device.json"; null and absent are the same.
struct Saved {
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    std::optional<std::string> secret;  // absent when the secret store holds it
    bool operator==(const Saved&) const = default;
};

// Reads the whole text of "device.json": an object of the three optional
// members (each a string or null; others skipped, a repeated one an error) or
// an array of exactly three such values, with only white space around it.
core::Expected<Saved> read_saved(std::string_view text);

class DeviceStore {
public:
    DeviceStore(std::string path, std::optional<Device> device, std::optional<std::string> secret);

    // Full path of "device.json"; fixed.
    const std::string& path() const { return m_path; }

    std::optional<Device> device() const;
    std::optional<std::string> secret() const;
    // Replaces both under the lock.
    void set(std::optional<Device> device, std::optional<std::string> secret);

private:
    const std::string m_path;
    mutable std::mutex m_mutex;
    std::optional<Device> m_device;
    std::optional<std::string> m_secret;
};

// Copies of the linked device, or nothing.
std::optional<Device> device_current(const DeviceStore& store);
// The secret while a device and a secret are both present, else nothing.
std::optional<std::string> device_token(const DeviceStore& store);

// The Secret Service item of the device secret: service = the application
// identifier, user = the API base.
class KeyringEntry {
public:
    KeyringEntry(std::string service, std::string user);
    const std::string& service() const { return m_service; }
    const std::string& user() const { return m_user; }
    // The stored password; nothing when there is none; an error text when the
    // Secret Service could not be asked. Blocks (D-Bus).
    core::Expected<std::optional<std::string>> get_password() const;
    // Stores `password`; false when the Secret Service did not take it.
    bool set_password(const std::string& password) const;
    // Deletes the password; failures are ignored. Blocks (D-Bus).
    void delete_password() const;

private:
    std::string m_service;
    std::string m_user;
};

// The entry of this program's device secret; nothing when no session bus is
// reachable. Blocks (D-Bus).
std::optional<KeyringEntry> device_keyring_entry(const KeyringId& id);

// Where device_store_load finds a secret the file does not hold.
using SecretLookup = std::function<std::optional<std::string>()>;
// Asks the Secret Service entry; any failure gives nothing. Blocks (D-Bus).
std::optional<std::string> keyring_secret_lookup(const KeyringId& id);

// Makes the DeviceStore of "device.json" at `path`: a secret in the file wins
// and the secret store is then not asked; a device needs id, name and a
// secret. A file that is there but cannot be read or is no device record
// counts as empty, and one line on standard error says so. Never fails.
// Blocks (file read and at most one D-Bus request).
std::shared_ptr<DeviceStore> device_store_load(const std::string& path, const SecretLookup& lookup);

}  // namespace bridge
