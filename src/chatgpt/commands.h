#pragma once
// The import's page commands: chatgpt_import (a task that answers the
// server's reply to the start request, or the import's error text) and
// chatgpt_pick_export (a task that answers the chosen path or null, never
// an error). Progress goes to the page as "chatgpt-import" events.
#include <memory>
#include <string>

#include "commands/table.h"
#include "core/http.h"

namespace chatgpt {

inline constexpr const char* IMPORT_EVENT = "chatgpt-import";

// What the import commands need of the program.
struct CommandEnv {
    std::string api_base;                               // the API base
    std::shared_ptr<const core::http::Client> client;  // the import's own client
};

// Adds both commands to `table` (start-up).
void register_commands(commands::Table& table, const CommandEnv& env);

}  // namespace chatgpt
