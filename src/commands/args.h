#pragma once
// The arguments of one page command call, read by the command rules, and
// the call's early answer.
//
// THREAD-SAFETY: an Args is immutable; any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/json.h"
#include "shell/shell.h"

namespace commands {

// Reads one call's arguments by the command rules. Each reader returns the
// exact failure text of the rules ("command {} missing required key {}",
// "invalid args `{}` for command `{}`: {}", the bytes-payload text).
class Args {
public:
    // `call` outlives the Args (the body's run).
    explicit Args(shell::PageCall& call);
    // Without a call: resolve_now does nothing.
    Args(std::string command, core::OrderedJson args, bool bytes_payload = false);

    const std::string& command() const { return m_command; }

    // Answers the call with `value` now, before the body returns: for an
    // answer that must go out while the body still holds a lock. The first
    // answer wins: the body's own value (and a finish's) is then not sent.
    // Any thread.
    void resolve_now(core::OrderedJson value) const;

    core::Expected<std::string> string(std::string_view key) const;
    core::Expected<std::optional<std::string>> opt_string(std::string_view key) const;
    core::Expected<int64_t> integer(std::string_view key) const;
    core::Expected<std::optional<int64_t>> opt_integer(std::string_view key) const;
    core::Expected<std::optional<uint64_t>> opt_u64(std::string_view key) const;
    // Any value read by `reader`; its error text becomes the invalid-args
    // text. Required: a missing key fails.
    core::Expected<core::OrderedJson> raw(std::string_view key) const;
    template <class T>
    core::Expected<T> value(std::string_view key,
                            const std::function<core::Expected<T>(const core::OrderedJson&)>& reader) const {
        auto v = TRY(raw(key));
        auto r = reader(v);
        if (!r) return core::fail(invalid(key, r.error()));
        return r;
    }
    template <class T>
    core::Expected<std::optional<T>> opt_value(
        std::string_view key, const std::function<core::Expected<T>(const core::OrderedJson&)>& reader) const {
        const core::OrderedJson* v = TRY(lookup(key, false));
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = reader(*v);
        if (!r) return core::fail(invalid(key, r.error()));
        return std::optional<T>(std::move(r).value());
    }

    std::string invalid(std::string_view key, std::string_view why) const;

private:
    // nullptr when missing (and !required); error texts otherwise.
    core::Expected<const core::OrderedJson*> lookup(std::string_view key, bool required) const;

    std::string m_command;
    core::OrderedJson m_args;
    bool m_bytes = false;
    shell::PageCall* m_call = nullptr;
};

}  // namespace commands
