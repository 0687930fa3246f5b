/*
 * Builds the permission catalogue and the single grant, and makes access decisions from it.
 * build_grant maps each allowed command, plus listen and unlisten, to the same two entries: local
 * pages and the app origin, both limited to window "main". grant_allows finds the command,
 * classifies the page URL's origin, and needs an entry that lists the window and matches that
 * origin kind.
 */
#include "app/grant.h"

#include <fmt/format.h>

#include "core/text.h"

namespace app {

namespace {

// Underscores become hyphens: "agent_alive" becomes "agent-alive".
std::string kebab(std::string_view command) {
    std::string name(command);
    for (char& c : name)
        if (c == '_') c = '-';
    return name;
}

std::string pattern_of(const Origin& origin) {
    const bool default_port = (origin.scheme == "https" && origin.port == 443) ||
                              (origin.scheme == "http" && origin.port == 80) || origin.port < 0;
    if (default_port) return fmt::format("{}://{}/*", origin.scheme, origin.host);
    return fmt::format("{}://{}:{}/*", origin.scheme, origin.host, origin.port);
}

}  // namespace

std::string allow_permission(std::string_view command) { return "allow-" + kebab(command); }
std::string deny_permission(std::string_view command) { return "deny-" + kebab(command); }

std::vector<Permission> permission_catalogue() {
    std::vector<Permission> catalogue;
    catalogue.reserve(PAGE_COMMANDS.size() * 2);
    for (const auto& command : PAGE_COMMANDS) {
        catalogue.push_back({allow_permission(command.name), std::string(command.name), true});
        catalogue.push_back({deny_permission(command.name), std::string(command.name), false});
    }
    return catalogue;
}

Grant build_grant(const Origin& app, std::string local_scheme) {
    Grant grant;
    grant.local_scheme = core::ascii_lower(local_scheme);
    grant.remote = app;
    const std::vector<std::string> windows = {std::string(MAIN_WINDOW)};
    std::vector<GrantEntry> entries = {
        {OriginKind::Local, "", windows},
        {OriginKind::Remote, pattern_of(app), windows},
    };
    // Deny permissions never enter the grant. emplace keeps the first entry for a name, so a
    // repeated command is stored once.
    for (const auto& permission : permission_catalogue())
        if (permission.allow) grant.commands.emplace(permission.command, entries);
    grant.commands.emplace(std::string(EVENT_LISTEN), entries);
    grant.commands.emplace(std::string(EVENT_UNLISTEN), entries);
    return grant;
}

bool grant_allows(const Grant& grant, std::string_view command, std::string_view window_label,
                  std::string_view page_url) {
    auto it = grant.commands.find(command);
    if (it == grant.commands.end()) return false;
    const std::optional<Origin> origin = url_origin(page_url);
    // Local means the scheme equals the local scheme, whatever the host. Remote needs a non-empty
    // host and a full origin match, and never applies to a local page. An unparsable URL is
    // neither.
    const bool local = origin && origin->scheme == grant.local_scheme;
    const bool remote = origin && !local && !origin->host.empty() && *origin == grant.remote;
    for (const auto& entry : it->second) {
        bool window_ok = false;
        // Every window in the entry is checked, so the label may appear anywhere in the list.
        for (const auto& w : entry.windows) window_ok = window_ok || w == window_label;
        if (!window_ok) continue;
        if (entry.kind == OriginKind::Local ? local : remote) return true;
    }
    return false;
}

shell::AccessCheck make_access_check(Grant grant) {
    return [grant = std::move(grant)](std::string_view command, std::string_view window, std::string_view url) {
        return grant_allows(grant, command, window, url);
    };
}

}  // namespace app
