#include "app/commands_window.h"

#include "app/addresses.h"
#include "app/dispatcher.h"
#include "app/folder_commands.h"
#include "app/navigation.h"
#include "app/state.h"
#include "app/watchdog.h"

namespace app {

void register_window_commands() {
    add_command({"agent_alive", RunMode::Inline, [](const Args&) -> core::Expected<core::OrderedJson> {
                     if (auto& watchdog = states().watchdog) watchdog_touch(*watchdog);
                     return core::OrderedJson(nullptr);
                 }});
    add_command({"agent_open_url", RunMode::Inline, [](const Args& args) -> core::Expected<core::OrderedJson> {
                     auto url = TRY(args.string("url"));
                     return agent_open_url(url);
                 }});
    add_command({"agent_pay", RunMode::Inline, [](const Args& args) -> core::Expected<core::OrderedJson> {
                     auto url = TRY(args.string("url"));
                     return agent_pay(config_app_url(), url);
                 }});
    add_command({"agent_path_status", RunMode::Task, [](const Args& args) -> core::Expected<core::OrderedJson> {
                     auto path = TRY(args.string("path"));
                     return agent_path_status(path);
                 }});
    add_command({"agent_pick_folder", RunMode::Task,
                 [](const Args&) -> core::Expected<core::OrderedJson> { return agent_pick_folder(); }});
    add_command({"agent_project_context", RunMode::Task, [](const Args& args) -> core::Expected<core::OrderedJson> {
                     auto workspace = TRY(args.string("workspace"));
                     return agent_project_context(workspace);
                 }});
}

}  // namespace app
