#include "app/commands_window.h"

#include "app/addresses.h"
#include "app/folder_commands.h"
#include "app/navigation.h"
#include "app/watchdog.h"

namespace app {

void register_window_commands(commands::Table& table, const States& states) {
    using commands::Args;
    using commands::RunMode;
    table.add({"agent_alive", RunMode::Inline, [watchdog_handle = states.watchdog](const Args&) -> core::Expected<core::OrderedJson> {
                     if (auto watchdog = watchdog_handle.get()) watchdog_touch(*watchdog);
                     return core::OrderedJson(nullptr);
                 }});
    table.add({"agent_open_url", RunMode::Inline, [](const Args& args) -> core::Expected<core::OrderedJson> {
                     auto url = TRY(args.string("url"));
                     return agent_open_url(url);
                 }});
    table.add({"agent_pay", RunMode::Inline, [](const Args& args) -> core::Expected<core::OrderedJson> {
                     auto url = TRY(args.string("url"));
                     return agent_pay(config_app_url(), url);
                 }});
    table.add({"agent_path_status", RunMode::Task, [](const Args& args) -> core::Expected<core::OrderedJson> {
                     auto path = TRY(args.string("path"));
                     return agent_path_status(path);
                 }});
    table.add({"agent_pick_folder", RunMode::Task,
                 [](const Args&) -> core::Expected<core::OrderedJson> { return agent_pick_folder(); }});
    table.add({"agent_project_context", RunMode::Task, [](const Args& args) -> core::Expected<core::OrderedJson> {
                     auto workspace = TRY(args.string("workspace"));
                     return agent_project_context(workspace);
                 }});
}

}  // namespace app
