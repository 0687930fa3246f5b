/*
 * Loads and holds the linked device. read_saved parses the text of "device.json" in object or
 * three-element array form. device_store_load reads that file only from a trusted settings folder,
 * asks a SecretLookup when the file has no secret, and builds the DeviceStore, whose one mutex
 * guards device and secret. KeyringEntry reaches the Secret Service through libsecret by the
 * "service" and "username" attributes. device_keyring_entry hands one out only when a session bus
 * answers.
 */
#include "bridge/device_store.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/private_dir.h"
#include "core/threads.h"

namespace bridge {

namespace {

// Items are matched by their two attributes only, whatever schema name the
// tool that stored them used.
const SecretSchema* device_secret_schema() {
    // The schema is static, so the pointer returned stays valid for every libsecret call. The
    // null-named row ends the attribute list, and the trailing zeros fill the struct's reserved
    // fields.
    static const SecretSchema schema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// Far more than a device record takes.
constexpr uint64_t MAX_SAVED = 1 << 20;

// A member of "device.json": a string, or null for none.
core::Expected<std::optional<std::string>> read_member(const core::OrderedJson& v) {
    // Null maps to an empty optional, so {"secret": null} and a missing "secret" read the same.
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return core::fail(core::invalid_type(v, "a string"));
    return std::optional<std::string>(v.get<std::string>());
}

// Tells whether a session bus can be reached at all, so that a missing bus
// never turns into a long D-Bus wait.
bool session_bus_reachable() {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    return bus != nullptr;
}

}  // namespace

core::Expected<Saved> read_saved(std::string_view text) {
    // The parser rejects repeated keys, so {"secret":"a","secret":"b"} fails rather than one of
    // them winning.
    auto parsed = TRY(core::parse_json_ordered(text, core::DuplicateKeys::Error));
    Saved saved;
    if (parsed.is_object()) {
        for (auto it = parsed.begin(); it != parsed.end(); ++it) {
            std::optional<std::string>* slot = nullptr;
            // An unknown key leaves slot null and is skipped. The first member of a wrong type
            // stops the whole read.
            if (it.key() == "device_id")
                slot = &saved.device_id;
            else if (it.key() == "device_name")
                slot = &saved.device_name;
            else if (it.key() == "secret")
                slot = &saved.secret;
            if (slot) *slot = TRY(read_member(it.value()));
        }
        return saved;
    }
    // The array form is positional, [id, name, secret], each a string or null. [1,2] fails on its
    // length of 2.
    if (parsed.is_array()) {
        if (parsed.size() != 3)
            return core::fail(fmt::format("invalid length {}, expected struct Saved with 3 elements", parsed.size()));
        saved.device_id = TRY(read_member(parsed[0]));
        saved.device_name = TRY(read_member(parsed[1]));
        saved.secret = TRY(read_member(parsed[2]));
        return saved;
    }
    // Anything else, such as a bare string or number, is an error naming the expected struct.
    return core::fail(core::invalid_type(parsed, "struct Saved"));
}

DeviceStore::DeviceStore(std::string path, std::optional<Device> device, std::optional<std::string> secret)
    : m_path(std::move(path)), m_device(std::move(device)), m_secret(std::move(secret)) {}

std::optional<Device> DeviceStore::device() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy taken under the lock, so the caller keeps no reference into the store.
    return m_device;
}

std::optional<std::string> DeviceStore::secret() const {
    std::lock_guard lock(m_mutex);
    return m_secret;
}

void DeviceStore::set(std::optional<Device> device, std::optional<std::string> secret) {
    std::lock_guard lock(m_mutex);
    m_device = std::move(device);
    m_secret = std::move(secret);
}

std::optional<Device> device_current(const DeviceStore& store) { return store.device(); }

// A secret found while the file lacks an id or name still gives nothing here, because the device
// is empty in that case.
std::optional<std::string> device_token(const DeviceStore& store) {
    auto device = store.device();
    auto secret = store.secret();
    if (!device || !secret) return std::nullopt;
    return secret;
}

KeyringEntry::KeyringEntry(std::string service, std::string user)
    : m_service(std::move(service)), m_user(std::move(user)) {}

core::Expected<std::optional<std::string>> KeyringEntry::get_password() const {
    QUELT_ASSERT_MAY_BLOCK();
    g_autoptr(GError) error = nullptr;
    // The table stores the key and value pointers without copying them, so m_service and m_user
    // must outlive the request. g_autoptr frees only the table itself.
    g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(m_service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("username"), const_cast<char*>(m_user.c_str()));
    // The secret is wiped when freed, so it has a releaser of its own.
    std::unique_ptr<gchar, decltype(&secret_password_free)> password(
        secret_password_lookupv_sync(device_secret_schema(), attributes, nullptr, &error), &secret_password_free);
    // The error is checked first: a D-Bus failure becomes an error text, while a missing item is
    // an empty optional with no error.
    if (error) return core::fail(error->message ? error->message : "secret service error");
    if (!password) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(password.get()));
}

bool KeyringEntry::set_password(const std::string& password) const {
    QUELT_ASSERT_MAY_BLOCK();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(m_service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("username"), const_cast<char*>(m_user.c_str()));
    // The item goes into the default collection under the given label. A refusal shows only as
    // false; the error text is not passed on.
    gboolean stored = secret_password_storev_sync(device_secret_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                  "Quelt Agent device secret", password.c_str(), nullptr, &error);
    return stored == TRUE;
}

void KeyringEntry::delete_password() const {
    QUELT_ASSERT_MAY_BLOCK();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(m_service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("username"), const_cast<char*>(m_user.c_str()));
    // Failures are ignored; the error is released with the attributes.
    secret_password_clearv_sync(device_secret_schema(), attributes, nullptr, &error);
}

std::optional<KeyringEntry> device_keyring_entry(const KeyringId& id) {
    // Checking the bus first lets get, set and delete through keyring_secret_store return at once
    // on a machine without a session bus.
    if (!session_bus_reachable()) return std::nullopt;
    return KeyringEntry(id.service, id.user);
}

std::optional<std::string> keyring_secret_lookup(const KeyringId& id) {
    auto entry = device_keyring_entry(id);
    if (!entry) return std::nullopt;
    // A Secret Service error and a missing item both become nothing here, so the loader cannot
    // tell them apart.
    auto password = entry->get_password();
    if (!password) return std::nullopt;
    return *password;
}

std::shared_ptr<DeviceStore> device_store_load(const std::string& path, const SecretLookup& lookup) {
    QUELT_ASSERT_MAY_BLOCK();
    Saved saved;
    // In the shared fallback folder, a file is read only from a private
    // folder of ours: nobody else may plant a device there.
    const std::string dir = std::filesystem::path(path).parent_path().string();
    // In an untrusted folder the file is never opened. saved stays empty, and a secret from the
    // lookup alone never makes a device.
    if (core::settings_dir_trusted(dir)) {
        // A file that is there but cannot be used leaves the computer
        // unlinked without a word in the page: the log says why, once. The
        // parser's own words are left out, as they may quote the secret.
        auto [read, why] = core::read_regular_file(path, MAX_SAVED);
        std::optional<std::string> unusable;
        if (!read) {
            // A missing file (ENOENT) is the normal unlinked state and logs nothing; any other
            // read error is logged.
            if (why.errnum != ENOENT) unusable = fmt::format("cannot be read: {}", why.message);
        } else if (read->truncated) {
            unusable = fmt::format("is larger than {} bytes", MAX_SAVED);
        } else if (auto parsed = read_saved(read->bytes)) {
            saved = std::move(parsed).value();
        } else {
            unusable = "is not a device record";
        }
        if (unusable) {
            std::fprintf(stderr, "%s %s; this computer counts as not linked\n", path.c_str(), unusable->c_str());
            std::fflush(stderr);
        }
    }
    // A secret in the file wins, and then lookup is never called. Otherwise the lookup, if one is
    // given, is asked once.
    std::optional<std::string> secret = saved.secret;
    if (!secret && lookup) secret = lookup();
    std::optional<Device> device;
    // A device needs the id and name from the file plus a secret from either source. A file with
    // id and name, a null secret and an empty keyring gives no device, and the store still keeps
    // its path for a later link.
    if (saved.device_id && saved.device_name && secret) device = Device{*saved.device_id, *saved.device_name};
    return std::make_shared<DeviceStore>(path, std::move(device), std::move(secret));
}

}  // namespace bridge
