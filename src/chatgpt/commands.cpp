// The import's page commands.
#include "chatgpt/commands.h"

#include "chatgpt/picker.h"
#include "chatgpt/upload.h"
#include "shell/shell.h"

namespace chatgpt {

namespace {

core::Expected<core::OrderedJson> import_command(const CommandEnv& command_env, const commands::Args& args) {
    auto path = TRY(args.string("path"));
    auto token = TRY(args.string("token"));
    ImportEnv env;
    env.api_base = command_env.api_base;
    env.client = command_env.client;
    env.progress = [](const ImportProgress& progress) { shell::emit(IMPORT_EVENT, to_json(progress)); };
    return chatgpt_import(path, token, env);
}

core::Expected<core::OrderedJson> pick_export_command(const commands::Args&) { return chatgpt_pick_export(); }

}  // namespace

void register_commands(commands::Table& table, const CommandEnv& env) {
    table.add({"chatgpt_import", commands::RunMode::Task,
               [env](const commands::Args& args) { return import_command(env, args); }});
    table.add({"chatgpt_pick_export", commands::RunMode::Task, pick_export_command});
}

}  // namespace chatgpt
