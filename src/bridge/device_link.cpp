/*
 * Registers this computer with the API, unregisters it, and persists the result. device_link posts
 * the host name with the page's bearer token and takes the device id and secret from the reply. It
 * offers the secret to the secret store, writes "device.json" (holding the secret only when the
 * store did not take it), and only then updates the shared DeviceStore. device_unlink may first
 * tell the server, then device_forget clears the secret store, the file and the in-memory store,
 * in that order.
 */
#include "bridge/device_link.h"

#include <cerrno>
#include <filesystem>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/private_dir.h"
#include "core/text.h"

namespace bridge {

namespace {

// Turns a numeric id into text. Integers go through to_string, so 12345678901234 keeps every
// digit; only non-integers go through format_number.
std::string json_number_text(const core::OrderedJson& v) {
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    return core::format_number(v.get<double>());
}

// Writes "device.json" whole with mode 0600 from the start: the file may
// hold the secret, so no other user may ever read it, not even briefly.
core::Expected<void> write_saved(const std::string& path, const Saved& saved) {
    // The shared fallback folder must be a private folder of ours before the
    // secret goes into it.
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (auto made = core::prepare_settings_dir(dir); !made)
        return core::fail(
            fmt::format("Could not create the settings folder {}: {}", core::lossy_utf8(dir), made.error()));
    core::OrderedJson j;
    // A missing value is written as null, which read_saved reads back as absent. A secret held by
    // the secret store therefore leaves "secret": null in the file.
    j["device_id"] = saved.device_id ? core::OrderedJson(*saved.device_id) : core::OrderedJson(nullptr);
    j["device_name"] = saved.device_name ? core::OrderedJson(*saved.device_name) : core::OrderedJson(nullptr);
    j["secret"] = saved.secret ? core::OrderedJson(*saved.secret) : core::OrderedJson(nullptr);
    // The folder is the user's own (or our private fallback): a link there is
    // the user's doing.
    if (auto written = core::write_atomic_mode(path, core::dump_pretty(j), 0600, core::LinkPolicy::Follow); !written)
        return core::fail(fmt::format("Could not write {}: {}", core::lossy_utf8(path), written.error()));
    return core::ok();
}

}  // namespace

SecretStore keyring_secret_store(const KeyringId& id) {
    SecretStore s;
    // Both lambdas copy id, so the SecretStore does not depend on the caller's KeyringId. Each
    // call makes a fresh entry. set gives false when no session bus is reachable or the Secret
    // Service refused.
    s.set = [id](const std::string& secret) {
        auto entry = device_keyring_entry(id);
        return entry && entry->set_password(secret);
    };
    s.remove = [id] {
        if (auto entry = device_keyring_entry(id)) entry->delete_password();
    };
    return s;
}

LinkEnv production_link_env(const Env& env) {
    return {env.api_base, env.make_client(), env.secrets, env.device_store.wait()};
}

std::string device_name_from(std::string_view host_name) {
    // The cut counts code points, not bytes, so no character is split. For example, 100 two-byte
    // characters (200 bytes) are cut at byte 160, after the 80th character.
    std::string name(core::trim(core::lossy_utf8(host_name)));
    if (name.empty()) return "linux";
    size_t pos = 0, count = 0;
    while (pos < name.size() && count < 80) {
        core::next_code_point(name, pos);
        ++count;
    }
    return name.substr(0, pos);
}

std::string device_name() {
    struct utsname u {};
    if (uname(&u) != 0) return "linux";
    return device_name_from(u.nodename);
}

void device_forget(DeviceStore& store, const SecretStore& secrets) {
    // The order is secret, then file, then memory. The unlink result is not consulted, so a file
    // that is already gone makes no difference.
    if (secrets.remove) secrets.remove();
    ::unlink(store.path().c_str());
    store.set(std::nullopt, std::nullopt);
}

core::Expected<void> device_link(const LinkEnv& env, const std::string& token) {
    const std::string name = device_name();
    core::OrderedJson body;
    body["name"] = name;
    body["os"] = "linux";
    core::http::Request request;
    request.method = "POST";
    request.url = env.api_base + "/bridge/devices";
    // Trimming drops white space pasted around the token before it goes into the header.
    request.headers = {{"Authorization", fmt::format("Bearer {}", core::trim(token))},
                       {"Content-Type", "application/json"}};
    request.body = core::dump_compact(body);
    auto response = env.client->send(request);
    if (!response) return core::fail(fmt::format("network: {}", response.error()));

    // A body cut short arrives empty: the status alone decides.
    auto parsed = core::parse_json_ordered(response->body);
    // A body that is not JSON becomes null, so every check below falls through to its fixed text.
    core::OrderedJson reply = parsed ? std::move(parsed).value() : core::OrderedJson(nullptr);
    // Any status outside 200 to 299 fails. The server's "message" string reaches the page when
    // there is one: a 401 with {"message":"expired"} yields "expired".
    if (response->status < 200 || response->status > 299) {
        if (reply.is_object() && reply.contains("message") && reply["message"].is_string())
            return core::fail(reply["message"].get<std::string>());
        return core::fail("could not register this computer");
    }
    std::string id;
    if (reply.is_object() && reply.contains("device") && reply["device"].is_object() &&
        reply["device"].contains("id") && (reply["device"]["id"].is_string() || reply["device"]["id"].is_number())) {
        auto& v = reply["device"]["id"];
        // A numeric id is kept as text: {"device":{"id":42}} gives "42".
        id = v.is_string() ? v.get<std::string>() : json_number_text(v);
    } else {
        return core::fail("the server answered without a device id");
    }
    if (!reply.contains("secret") || !reply["secret"].is_string())
        return core::fail("the server answered without a secret");
    std::string secret = reply["secret"].get<std::string>();

    // With no setter, or when the store refuses, the secret goes into the 0600 file instead.
    // Otherwise the file holds null for it.
    bool in_keyring = env.secrets.set && env.secrets.set(secret);
    Saved saved{id, name, in_keyring ? std::nullopt : std::optional<std::string>(secret)};
    // The in-memory store changes only after the file is written, so a write error returns here
    // with the store as it was.
    TRY(write_saved(env.store->path(), saved));
    env.store->set(Device{id, name}, secret);
    return core::ok();
}

void device_unlink(const LinkEnv& env, const std::optional<std::string>& token) {
    auto device = device_current(*env.store);
    // The DELETE goes out only when there is both a token and a linked device. Its result, network
    // error or status, is discarded, and the local forget always follows.
    if (token && device) {
        core::http::Request request;
        request.method = "DELETE";
        // The id is one path segment whatever the server put in it.
        request.url = fmt::format("{}/bridge/devices/{}", env.api_base, core::http::encode_path_segment(device->id));
        request.headers = {{"Authorization", fmt::format("Bearer {}", core::trim(*token))}};
        (void)env.client->send(request);
    }
    device_forget(*env.store, env.secrets);
}

}  // namespace bridge
