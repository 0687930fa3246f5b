// The import's page commands.
#include "chatgpt/commands.h"

#include "chatgpt/picker.h"
#include "chatgpt/upload.h"
#include "shell/shell.h"

namespace chatgpt {

namespace {

// Fails through TRY when "path" or "token" is missing from the args. Otherwise it runs the import
// against the server's API base with the server's client, sends each progress update to the page
// as an IMPORT_EVENT event, and answers with the import's result.
core::Expected<core::OrderedJson> import_command(const ImportServer& server, const commands::Args& args) {
    auto path = TRY(args.string("path"));
    auto token = TRY(args.string("token"));
    ImportEnv env;
    env.api_base = server.api_base;
    env.client = server.client;
    env.progress = [](const ImportProgress& progress) { shell::emit(IMPORT_EVENT, to_json(progress)); };
    return chatgpt_import(path, token, env);
}

core::Expected<core::OrderedJson> pick_export_command(const commands::Args&) { return chatgpt_pick_export(); }

}  // namespace

// with_state binds the server into the import command; both commands run as tasks.
std::vector<commands::Command> page_commands(const ImportServer& server) {
    using commands::RunMode;
    return {
        {"chatgpt_import", RunMode::Task, commands::with_state(server, import_command)},
        {"chatgpt_pick_export", RunMode::Task, pick_export_command},
    };
}

}  // namespace chatgpt
