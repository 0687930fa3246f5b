#pragma once
// The permission catalogue of the 24 page commands and the one grant built
// from it: window "main" may call the 24 commands and subscribe to events,
// from the local pages and from pages of the app origin; nothing else may
// call anything.
//
// THREAD-SAFETY: a Grant is immutable after build_grant; any thread.
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/addresses.h"
#include "commands/page_commands.h"
#include "shell/shell.h"

namespace app {

// The 24 page commands.
using commands::PAGE_COMMANDS;

// The event-service operations the grant adds to the commands.
inline constexpr std::string_view EVENT_LISTEN = "listen";
inline constexpr std::string_view EVENT_UNLISTEN = "unlisten";

inline constexpr std::string_view MAIN_WINDOW = "main";

// "allow-agent-alive" / "deny-agent-alive".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// One permission: its identifier and the one command it allows or denies. No
// scope, description or platform list.
struct Permission {
    std::string identifier;
    std::string command;
    bool allow = true;
};
// 48 permissions: allow and deny for each command, no default, no groups.
std::vector<Permission> permission_catalogue();

enum class OriginKind { Local, Remote };

// One entry of a granted command: the pages and windows it applies to.
struct GrantEntry {
    OriginKind kind = OriginKind::Local;
    std::string pattern;  // Remote only: "<scheme>://<host[:port]>/*"
    std::vector<std::string> windows;
};

struct Grant {
    std::string local_scheme;  // the shell's local page scheme
    Origin remote;             // scheme, host and port a remote page must have
    std::map<std::string, std::vector<GrantEntry>, std::less<>> commands;  // 26 entries
};

// The grant for pages of `app` (the app origin) and the local pages served
// under `local_scheme`.
Grant build_grant(const Origin& app, std::string local_scheme);

// The access decision for one call: the command must be granted, the window
// must be "main", and the page must be a local page or a page whose scheme,
// host and port equal the app origin's (any path, query and fragment).
bool grant_allows(const Grant& grant, std::string_view command, std::string_view window_label,
                  std::string_view page_url);

// The shell's access check over `grant`.
shell::AccessCheck make_access_check(Grant grant);

}  // namespace app
