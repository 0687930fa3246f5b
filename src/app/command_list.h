#pragma once
// The program's page commands: every family's rows, handed the program's
// states, make the one table.
#include <string_view>
#include <vector>

#include "app/state.h"
#include "bridge/env.h"
#include "commands/table.h"

namespace app {

// What the bridge is handed: the compiled-in API address and client, the
// keyring entry's identity, the states' handles and the production seams.
bridge::Env bridge_env(const States& states);

// One family of commands: its name in commands/page_commands.h and its rows.
struct CommandFamily {
    std::string_view name;
    std::vector<commands::Command> rows;
};

// Every family of the program, one each.
std::vector<CommandFamily> command_families(const States& states);

// Adds every family's rows to `table` (start-up).
void register_all_commands(commands::Table& table, const States& states);

}  // namespace app
