#pragma once
// The program's page commands: every subsystem's registration, called once
// at start-up with the program's states.
#include "app/state.h"
#include "bridge/env.h"
#include "commands/table.h"

namespace app {

// What the bridge is handed: the compiled-in API address and client, the
// keyring entry's identity and the states' handles.
bridge::Env bridge_env(const States& states);

// Adds every command family of the program to `table`.
void register_all_commands(commands::Table& table, const States& states);

}  // namespace app
