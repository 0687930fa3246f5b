#pragma once
// The chatgpt family: the import's page commands. chatgpt_import (a task
// that answers the server's reply to the start request, or the import's
// error text) and chatgpt_pick_export (a task that answers the chosen path
// or null, never an error). Progress goes to the page as "chatgpt-import"
// events.
#include <memory>
#include <string>
#include <vector>

#include "commands/command.h"
#include "core/http.h"

namespace chatgpt {

inline constexpr const char* IMPORT_EVENT = "chatgpt-import";

// The server the import sends to.
struct ImportServer {
    std::string api_base;                              // the API base
    std::shared_ptr<const core::http::Client> client;  // the import's own client
};

// chatgpt_import and chatgpt_pick_export.
std::vector<commands::Command> page_commands(const ImportServer& server);

}  // namespace chatgpt
