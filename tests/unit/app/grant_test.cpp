/*
 * Checks which commands the grant lets a window call from a given page address, and the permission
 * catalogue built from the same command list. Every case goes through check, which asks both
 * grant_allows and the shell access check from make_access_check, so the two may never disagree. A
 * grant is built from the app's origin and the scheme of the local pages. The cases show that it
 * admits window main from the local pages or from exactly that origin, and that it refuses other
 * windows, sites and command names.
 */
#include "app/grant.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One question put to the grant: the command name, the label of the calling window, the address of
// the calling page, and the expected answer.
struct AccessCase {
    std::string command;
    std::string window;
    std::string url;
    bool allowed;
};

// The grant's decision, and the same through the shell's access check.
void check(const app::Grant& grant, const std::vector<AccessCase>& cases) {
    // Built once from the grant and reused for every case; for each one its answer must match
    // grant_allows exactly.
    const shell::AccessCheck access = app::make_access_check(grant);
    for (const auto& c : cases) {
        // The trace joins the three inputs, so a failing case can be picked out among dozens.
        SCOPED_TRACE(c.command + " | " + c.window + " | " + c.url);
        EXPECT_EQ(app::grant_allows(grant, c.command, c.window, c.url), c.allowed);
        EXPECT_EQ(access(c.command, c.window, c.url), c.allowed);
    }
}

TEST(Grant, HttpsAppOrigin) {
    // The second argument names the local pages' scheme, so custom-scheme localhost addresses are
    // admitted alongside the app origin.
    auto grant = app::build_grant(*app::url_origin("https://app.quelt.example"), "quelt");
    // Hosts match regardless of case, the default port 443 equals no port, and user info is
    // ignored. Whatever follows the authority, broken percent escapes included, never changes the
    // answer. An app host that appears only in a path, query or fragment, or after a backslash,
    // does not count, and neither does a sub-domain, parent domain, other scheme or other port.
    // Window labels and command names are compared exactly, so the shell's own plugin commands and
    // emit stay refused.
    check(grant, {
                     // local pages and the app origin in window main
                     {"agent_info", "main", "quelt://localhost/index.html", true},
                     {"agent_link", "main", "quelt://localhost/error.html#offline", true},
                     {"listen", "main", "quelt://localhost/index.html", true},
                     {"unlisten", "main", "quelt://localhost/index.html", true},
                     {"agent_info", "main", "https://app.quelt.example/", true},
                     {"ws_search", "main", "https://app.quelt.example/chat/1?x=2#frag", true},
                     {"listen", "main", "https://app.quelt.example/c", true},
                     {"agent_info", "main", "https://APP.Quelt.Example/", true},
                     {"agent_info", "main", "https://app.quelt.example:443/x", true},
                     {"agent_info", "main", "https://someone@app.quelt.example/", true},
                     // addresses the web view keeps as they are: the rest never decides
                     {"agent_info", "main", "https://app.quelt.example/a%E9b", true},
                     {"agent_info", "main", "https://app.quelt.example/%00", true},
                     {"agent_info", "main", "https://app.quelt.example/100%", true},
                     {"agent_info", "main", "https://app.quelt.example/x?q=100%", true},
                     {"agent_info", "main", "https://app.quelt.example/#50%", true},
                     {"agent_info", "main", "quelt://localhost/index.html#50%", true},
                     {"agent_info", "main", "https://evil.test/100%?https://app.quelt.example/", false},
                     {"agent_info", "main", "https://evil.test\\@app.quelt.example/", false},
                     // other scheme, host, sub-domain, port
                     {"agent_info", "main", "http://app.quelt.example/", false},
                     {"agent_info", "main", "wss://app.quelt.example/", false},
                     {"agent_info", "main", "https://app.quelt.example:8443/", false},
                     {"agent_info", "main", "https://sub.app.quelt.example/", false},
                     {"agent_info", "main", "https://quelt.example/", false},
                     {"agent_info", "main", "https://app.quelt.example.evil.test/", false},
                     {"agent_info", "main", "https://evil.test/?https://app.quelt.example/", false},
                     {"agent_info", "main", "https://evil.test/#https://app.quelt.example/", false},
                     {"agent_info", "main", "about:blank", false},
                     {"agent_info", "main", "data:text/html,hi", false},
                     {"agent_info", "main", "file:///home/u/index.html", false},
                     {"agent_info", "main", "not a url", false},
                     {"agent_info", "main", "", false},
                     // other windows get nothing
                     {"agent_info", "payment", "https://app.quelt.example/", false},
                     {"agent_info", "payment", "quelt://localhost/index.html", false},
                     {"listen", "payment", "https://app.quelt.example/", false},
                     {"agent_info", "Main", "https://app.quelt.example/", false},
                     {"agent_info", "", "https://app.quelt.example/", false},
                     // names outside the grant, the shell's own services included
                     {"agent_foo", "main", "https://app.quelt.example/", false},
                     {"agent_info ", "main", "https://app.quelt.example/", false},
                     {"Agent_info", "main", "https://app.quelt.example/", false},
                     {"emit", "main", "https://app.quelt.example/", false},
                     {"plugin:event|emit", "main", "https://app.quelt.example/", false},
                     {"plugin:window|close", "main", "quelt://localhost/index.html", false},
                     {"plugin:path|resolve_directory", "main", "https://app.quelt.example/", false},
                     {"plugin:opener|open_url", "main", "https://app.quelt.example/", false},
                 });
}

TEST(Grant, LoopbackAppOriginComparesSchemeHostAndPort) {
    auto grant = app::build_grant(*app::url_origin("http://127.0.0.1:47810"), "quelt");
    check(grant, {
                     {"agent_info", "main", "http://127.0.0.1:47810/", true},
                     {"agent_info", "main", "http://127.0.0.1:47810/deep/page?q#f", true},
                     {"agent_info", "main", "http://127.0.0.1:47811/", false},
                     {"agent_info", "main", "http://127.0.0.1/", false},
                     {"agent_info", "main", "http://localhost:47810/", false},
                     {"agent_info", "main", "https://127.0.0.1:47810/", false},
                     {"agent_info", "main", "quelt://localhost/index.html", true},
                 });
}

// Each page command and event operation, whatever the app origin: window
// "main" may call it from the local pages and the app's, nothing else may,
// and the shell's access check decides the same.
TEST(Grant, EveryPageCommandAndEventOperationGoesToWindowMainAlone) {
    std::vector<std::string_view> granted;
    // The expected set is every page command plus the two event operations.
    for (const auto& command : app::PAGE_COMMANDS) granted.push_back(command.name);
    granted.insert(granted.end(), {app::EVENT_LISTEN, app::EVENT_UNLISTEN});
    // Tries an https origin on its default port and a loopback http origin with an explicit port,
    // so the rule holds whatever form the app origin takes.
    for (const std::string origin : {"https://app.quelt.example", "http://127.0.0.1:47810"}) {
        SCOPED_TRACE(origin);
        auto grant = app::build_grant(*app::url_origin(origin), "quelt");
        std::vector<AccessCase> cases;
        for (std::string_view name : granted) {
            const std::string command(name);
            // For each command: allowed in main from the local pages and from a deep path of the
            // origin; refused in payment from either; refused in main from another site or from
            // about:blank.
            cases.insert(cases.end(), {
                                          {command, "main", "quelt://localhost/index.html", true},
                                          {command, "main", origin + "/chat/1?x#y", true},
                                          {command, "payment", origin + "/chat/1", false},
                                          {command, "payment", "quelt://localhost/index.html", false},
                                          {command, "main", "https://evil.test/", false},
                                          {command, "main", "about:blank", false},
                                      });
        }
        check(grant, cases);
    }
}

// The catalogue holds an allow and a deny entry per command. Each identifier is the command name
// with underscores turned into hyphens and the prefix added, e.g. agent_unwatch_reply gives
// allow-agent-unwatch-reply.
TEST(PermissionCatalogue, AllowAndDenyPerCommandInKebabCase) {
    auto catalogue = app::permission_catalogue();
    ASSERT_EQ(catalogue.size(), 48u);
    std::set<std::string> ids;
    for (const auto& p : catalogue) ids.insert(p.identifier);
    // The set keeping all 48 entries shows that no two permissions share an identifier.
    EXPECT_EQ(ids.size(), 48u);
    EXPECT_TRUE(ids.count("allow-agent-set-notify-prefs"));
    EXPECT_TRUE(ids.count("deny-agent-set-notify-prefs"));
    EXPECT_TRUE(ids.count("allow-ws-mention-picked"));
    EXPECT_TRUE(ids.count("deny-chatgpt-pick-export"));
    EXPECT_EQ(app::allow_permission("agent_unwatch_reply"), "allow-agent-unwatch-reply");
    EXPECT_EQ(app::deny_permission("ws_index_close"), "deny-ws-index-close");
    // Every page command name is between 9 and 22 characters long.
    for (const auto& command : app::PAGE_COMMANDS) {
        EXPECT_GE(command.name.size(), 9u);
        EXPECT_LE(command.name.size(), 22u);
    }
}

}  // namespace
