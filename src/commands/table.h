#pragma once
// The page command table: the program adds every command family's rows at
// start-up (commands/page_commands.h lists them); the shell's dispatcher
// looks calls up here.
//
// THREAD-SAFETY: thread-safe. Commands are added at start-up (or by a test's
// set-up); lookups may come from any thread.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/command.h"
#include "shell/shell.h"

namespace commands {

class Table {
public:
    // Adds or replaces a command.
    void add(Command command);
    // Adds a family's rows.
    void add_all(std::vector<Command> rows);
    bool contains(const std::string& name) const;
    // A copy of the command, or nothing.
    std::optional<Command> find(const std::string& name) const;
    // Every name in the table, sorted.
    std::vector<std::string> names() const;

    // The shell's dispatcher: false for a name that is not a command.
    // Inline bodies run here, on the calling thread; Task bodies on a
    // worker of the blocking pool.
    bool dispatch(shell::PageCallPtr call) const;

private:
    // Shared, so that a call takes its command without copying its body.
    std::shared_ptr<const Command> lookup(const std::string& name) const;

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<const Command>> m_commands;
};

}  // namespace commands
