/*
 * Reads typed values from one page call's JSON arguments. Every reader goes through lookup, which
 * refuses bytes payloads and missing required keys. The value is then converted with a core
 * reader, and a conversion error is rewrapped in the invalid-args text. A null or absent optional
 * key reads as empty. resolve_now answers early only when a call is attached.
 */
#include "commands/args.h"

#include <fmt/format.h>

namespace commands {

// Copies the command name and arguments out of the call and keeps only a pointer to it, used by
// resolve_now.
Args::Args(shell::PageCall& call)
    : m_command(call.command()), m_args(call.args()), m_bytes(call.is_bytes_payload()), m_call(&call) {}

Args::Args(std::string command, core::OrderedJson args, bool bytes_payload)
    : m_command(std::move(command)), m_args(std::move(args)), m_bytes(bytes_payload) {}

void Args::resolve_now(core::OrderedJson value) const {
    if (m_call) m_call->resolve(std::move(value));
}

std::string Args::invalid(std::string_view key, std::string_view why) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, why);
}

core::Expected<const core::OrderedJson*> Args::lookup(std::string_view key, bool required) const {
    // A bytes payload carries no keyed values, so every reader fails here before looking, optional
    // keys included.
    if (m_bytes)
        return core::fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                      m_command, key));
    const core::OrderedJson* found = nullptr;
    // Arguments that are not a JSON object, such as an array or null, hold no keys. A required key
    // then fails as missing, and an optional one reads as absent.
    if (m_args.is_object()) {
        auto it = m_args.find(std::string(key));
        if (it != m_args.end()) found = &*it;
    }
    if (!found && required) return core::fail(fmt::format("command {} missing required key {}", m_command, key));
    return found;
}

core::Expected<core::OrderedJson> Args::raw(std::string_view key) const {
    const core::OrderedJson* v = TRY(lookup(key, true));
    return *v;
}

core::Expected<std::string> Args::string(std::string_view key) const {
    const core::OrderedJson* v = TRY(lookup(key, true));
    auto r = core::read_string(*v);
    if (!r) return core::fail(invalid(key, r.error()));
    return r;
}

core::Expected<std::optional<std::string>> Args::opt_string(std::string_view key) const {
    const core::OrderedJson* v = TRY(lookup(key, false));
    // An explicit null counts as a missing key, so {"name": null} gives an empty optional rather
    // than an invalid-args failure.
    if (!v || v->is_null()) return std::optional<std::string>{};
    auto r = core::read_string(*v);
    if (!r) return core::fail(invalid(key, r.error()));
    return std::optional<std::string>(std::move(r).value());
}

core::Expected<int64_t> Args::integer(std::string_view key) const {
    const core::OrderedJson* v = TRY(lookup(key, true));
    auto r = core::read_i64(*v);
    if (!r) return core::fail(invalid(key, r.error()));
    return r;
}

core::Expected<std::optional<int64_t>> Args::opt_integer(std::string_view key) const {
    const core::OrderedJson* v = TRY(lookup(key, false));
    if (!v || v->is_null()) return std::optional<int64_t>{};
    auto r = core::read_i64(*v);
    if (!r) return core::fail(invalid(key, r.error()));
    return std::optional<int64_t>(*r);
}

core::Expected<std::optional<uint64_t>> Args::opt_u64(std::string_view key) const {
    const core::OrderedJson* v = TRY(lookup(key, false));
    if (!v || v->is_null()) return std::optional<uint64_t>{};
    // A read_u64 failure is wrapped with the key and command name.
    auto r = core::read_u64(*v);
    if (!r) return core::fail(invalid(key, r.error()));
    return std::optional<uint64_t>(*r);
}

}  // namespace commands
