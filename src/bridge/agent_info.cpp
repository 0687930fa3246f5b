/*
 * Assembles the agent's self-description and turns it into ordered JSON. The operating-system
 * name, version and ID come from an os-release file, parsed on the first build and then cached for
 * the process; the hardware name comes from uname, also once. The device and the link flag are
 * taken fresh on each build, either from the env's DeviceStore and Status or from the caller.
 */
#include "bridge/agent_info.h"

#include <mutex>

#include <sys/utsname.h>

#include "bridge/device_store.h"
#include "bridge/status.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/version.h"

namespace bridge {

namespace {

// Reads with a cap of 1 << 20 bytes; a missing file, a read error or text that is not valid UTF-8
// all give nothing.
std::optional<std::string> read_text(const char* path) {
    auto [read, err] = core::read_regular_file(path, 1 << 20);
    if (!read || !core::is_valid_utf8(read->bytes)) return std::nullopt;
    return std::move(read->bytes);
}

// call_once runs make exactly once even with concurrent first callers; every later call returns
// the stored value.
const std::string& cached(std::once_flag& once, std::string& value, std::string (*make)()) {
    std::call_once(once, [&] { value = make(); });
    return value;
}

// The running system's hardware name as uname reports it ("x86_64",
// "aarch64"), read once.
const std::string& machine_name() {
    static const std::string name = [] {
        struct utsname u {};
        // A failed uname yields an empty name rather than an error.
        return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
    }();
    return name;
}

}  // namespace

std::optional<std::string> os_release_read() {
    if (auto t = read_text("/etc/os-release")) return t;
    return read_text("/usr/lib/os-release");
}

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
    size_t pos = 0;
    // pos <= size lets a text ending in a newline look at one final empty line and then stop.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The '=' right after the key keeps "ID" from matching a line "ID_LIKE=x".
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            // Every leading and trailing quote goes, so VERSION_ID="2.1" gives 2.1; an empty
            // result counts as absent and ends the search, later lines unread.
            std::string_view v = core::trim(line.substr(key.size() + 1));
            while (v.starts_with('"')) v.remove_prefix(1);
            while (v.ends_with('"')) v.remove_suffix(1);
            if (v.empty()) return std::nullopt;
            return std::string(v);
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

std::string os_release_clean(std::string_view text) {
    std::string kept;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
                  c == '-' || c == '+' || c == '_' || c == '(' || c == ')';
        if (!ok) continue;
        kept += c;
        // The cap counts kept characters only; trimming afterwards can leave fewer than 64.
        if (kept.size() == 64) break;
    }
    return std::string(core::trim(kept));
}

std::string os_version_of(const std::optional<std::string>& text) {
    if (!text) return "";
    auto name = os_release_value(*text, "NAME");
    if (!name) return "";
    auto version = os_release_value(*text, "VERSION_ID");
    // NAME="Example OS" with VERSION_ID="2.1" gives "Example OS 2.1"; without VERSION_ID the name
    // stands alone.
    return os_release_clean(version ? *name + " " + *version : *name);
}

std::string os_id_of(const std::optional<std::string>& text) {
    if (!text) return "";
    auto id = os_release_value(*text, "ID");
    // A missing ID gives an empty string; the value is cleaned before it is lowercased.
    return core::ascii_lower(os_release_clean(id.value_or("")));
}

AgentInfo agent_info_build(std::optional<Device> device, bool connected) {
    static std::once_flag version_once, id_once;
    static std::string version_value, id_value;
    AgentInfo info;
    info.version = QUELT_VERSION;
    info.os = "linux";
    // The cached values are per process, so every build after the first reuses them even if the
    // file changes; the file is read once for each of the two values.
    info.os_version = cached(version_once, version_value, [] { return os_version_of(os_release_read()); });
    info.os_id = cached(id_once, id_value, [] { return os_id_of(os_release_read()); });
    info.os_build = "";
    info.arch = machine_name();
    info.device = std::move(device);
    info.connected = connected;
    return info;
}

AgentInfo agent_info_build(const Env& env) {
    std::optional<Device> device;
    // Without a DeviceStore the device stays empty and is written as null.
    if (auto store = env.device_store.get()) device = device_current(*store);
    auto status = env.status.get();
    // A missing Status counts as not connected.
    bool connected = status && status->connected.load();
    return agent_info_build(std::move(device), connected);
}

core::OrderedJson agent_info_json(const AgentInfo& info) {
    core::OrderedJson j;
    j["version"] = info.version;
    j["os"] = info.os;
    j["os_version"] = info.os_version;
    j["os_id"] = info.os_id;
    j["os_build"] = info.os_build;
    j["arch"] = info.arch;
    if (info.device) {
        core::OrderedJson d;
        d["id"] = info.device->id;
        d["name"] = info.device->name;
        j["device"] = d;
    } else {
        j["device"] = nullptr;
    }
    j["connected"] = info.connected;
    return j;
}

}  // namespace bridge
