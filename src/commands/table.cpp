/*
 * A mutex-guarded map from command name to a shared, immutable Command, plus the dispatcher.
 * Inline bodies run at once on the main thread through run_and_answer, and Task bodies run on a
 * blocking-pool worker. Lookups hand out shared pointers, so a running call keeps its command even
 * if add replaces it.
 */
#include "commands/table.h"

#include <algorithm>

#include <fmt/format.h>

#include "commands/answer.h"
#include "core/runtime.h"
#include "core/threads.h"

namespace commands {

void Table::add(Command command) {
    std::lock_guard lock(m_mutex);
    // The name is copied first because the command is moved into the map value within the same
    // call.
    std::string name = command.name;
    m_commands.insert_or_assign(std::move(name), std::make_shared<const Command>(std::move(command)));
}

void Table::add_all(std::vector<Command> rows) {
    for (auto& row : rows) add(std::move(row));
}

bool Table::contains(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    return m_commands.contains(name);
}

std::shared_ptr<const Command> Table::lookup(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    auto it = m_commands.find(name);
    return it == m_commands.end() ? nullptr : it->second;
}

std::optional<Command> Table::find(const std::string& name) const {
    auto command = lookup(name);
    if (!command) return std::nullopt;
    return *command;
}

std::vector<std::string> Table::names() const {
    std::vector<std::string> out;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [name, command] : m_commands) out.push_back(name);
    }
    // Sorted outside the lock, since the unordered map has no stable order.
    std::sort(out.begin(), out.end());
    return out;
}

bool Table::dispatch(shell::PageCallPtr call) const {
    QUELT_ASSERT_MAIN_THREAD();
#ifndef NDEBUG
    if (shell::in_script_message())
        core::detail::thread_check_failed(__func__, "never runs inside the script-message signal");
#endif
    std::shared_ptr<const Command> command = lookup(call->command());
    // For an unknown name nothing is answered here; the caller decides what becomes of the call.
    if (!command) return false;
    if (command->mode == RunMode::Inline) {
        run_and_answer(command->body, call, command->finish);
        return true;
    }
    // A worker of the blocking pool, not a thread started for the call: on a
    // busy machine a thread's start costs more than the body itself.
    auto queued = core::blocking_detached([command, call] { run_and_answer(command->body, call); });
    if (!queued) call->reject(fmt::format("command {} failed: {}", call->command(), queued.error()));
    return true;
}

}  // namespace commands
