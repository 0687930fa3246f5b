#pragma once
// The program's answer to "who are you": version, operating system, the
// linked device and whether the bridge's link is live.
//
// THREAD-SAFETY: thread-safe; the os-release values are computed once per
// process, on first use.
#include <optional>
#include <string>
#include <string_view>

#include "bridge/device_store.h"
#include "bridge/env.h"
#include "core/json.h"

namespace bridge {

struct AgentInfo {
    std::string version;
    std::string os;
    std::string os_version;
    std::string os_id;
    std::string os_build;
    std::string arch;
    std::optional<Device> device;
    bool connected = false;
};

// From the DeviceStore and Status of `env`.
AgentInfo agent_info_build(const Env& env);
// With the device and flag given (tests, and callers that hold them).
AgentInfo agent_info_build(std::optional<Device> device, bool connected);
core::OrderedJson agent_info_json(const AgentInfo& info);

// The whole of "/etc/os-release", else of "/usr/lib/os-release".
std::optional<std::string> os_release_read();
// The value of the first line that starts with "key=", trimmed and without
// double quotes at its ends; nothing when absent or empty.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key);
// Only ASCII letters, digits and " .-+_()", at most 64 of them, trimmed.
std::string os_release_clean(std::string_view text);
// os_version and os_id from one os-release text (absent: no file).
std::string os_version_of(const std::optional<std::string>& text);
std::string os_id_of(const std::optional<std::string>& text);

}  // namespace bridge
