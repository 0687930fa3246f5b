#pragma once
// The names of the page commands: the one list the access grant is built
// from. Every command a subsystem registers must be on it (a test ties the
// table to this list).
#include <array>
#include <string_view>

namespace commands {

inline constexpr std::array<std::string_view, 24> PAGE_COMMANDS = {
    "agent_alive",           "agent_decide",        "agent_info",          "agent_link",
    "agent_notify",          "agent_notify_prefs",  "agent_open_url",      "agent_path_status",
    "agent_pay",             "agent_pending",       "agent_pick_folder",   "agent_project_context",
    "agent_set_mode",        "agent_set_notify_prefs", "agent_stop",       "agent_unlink",
    "agent_unwatch_reply",   "agent_watch_reply",   "chatgpt_import",      "chatgpt_pick_export",
    "ws_index_close",        "ws_index_open",       "ws_mention_picked",   "ws_search",
};

}  // namespace commands
