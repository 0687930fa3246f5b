#pragma once
// The page commands, one row each: the one list the access grant is built
// from, and the one a test ties the dispatcher's table to. A row names the
// command and its family; the family is the one file that holds the
// command's table row (name, run mode, body) and its body: bridge/, mention/
// and chatgpt/commands.cpp for those subsystems, app/commands_<family>.cpp
// for the program's own. Each family file hands its rows out through one
// function and app/command_list.cpp adds them all to the table.
#include <array>
#include <string_view>

namespace commands {

struct PageCommand {
    std::string_view name;
    std::string_view family;
};

inline constexpr std::array<PageCommand, 24> PAGE_COMMANDS = {{
    {"agent_alive", "window"},     {"agent_decide", "bridge"},           {"agent_info", "bridge"},
    {"agent_link", "bridge"},      {"agent_notify", "notify"},           {"agent_notify_prefs", "notify"},
    {"agent_open_url", "window"},  {"agent_path_status", "folder"},      {"agent_pay", "window"},
    {"agent_pending", "bridge"},   {"agent_pick_folder", "folder"},      {"agent_project_context", "folder"},
    {"agent_set_mode", "bridge"},  {"agent_set_notify_prefs", "notify"}, {"agent_stop", "bridge"},
    {"agent_unlink", "bridge"},    {"agent_unwatch_reply", "notify"},    {"agent_watch_reply", "notify"},
    {"chatgpt_import", "chatgpt"}, {"chatgpt_pick_export", "chatgpt"},   {"ws_index_close", "mention"},
    {"ws_index_open", "mention"},  {"ws_mention_picked", "mention"},     {"ws_search", "mention"},
}};

}  // namespace commands
