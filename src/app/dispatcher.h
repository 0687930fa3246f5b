#pragma once
// The page command dispatcher: the table of commands, the argument rules and
// where each command runs (inline on the main thread, or as a detached task).
//
// Each family of commands lives in its own file and adds itself from
// register_all_commands() (command_list.cpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/json.h"
#include "shell/shell.h"

namespace app {

// Reads one call's arguments by the command rules. Each reader returns the
// exact failure text of the rules ("command {} missing required key {}",
// "invalid args `{}` for command `{}`: {}", the bytes-payload text).
class Args {
public:
    explicit Args(const shell::Call& call);
    Args(std::string command, core::OrderedJson args, bool bytes_payload = false);

    const std::string& command() const { return m_command; }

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
};

enum class RunMode { Inline, Task };

// A command body reads its arguments and does the work; its value answers
// the call, its error rejects it. Task bodies run on a worker thread.
using CommandBody = std::function<core::Expected<core::OrderedJson>(const Args&)>;

struct Command {
    std::string name;
    RunMode mode = RunMode::Inline;
    CommandBody body;
};

// Adds or replaces a command (start-up, before the shell runs).
void add_command(Command command);
// Adds every command family of the program.
void register_all_commands();

// The shell's dispatcher: false for a name that is not a command.
bool invoke_handler(shell::CallPtr call);

}  // namespace app
