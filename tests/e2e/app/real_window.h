/*
 * Builds one in-process shell, two local HTTP servers and a command table once per test process,
 * and hands the RealWindow fixture pointers to them. The first call to real_world() constructs
 * RealWorld: it serves the test pages, builds three grants, fills the table, and starts the shell
 * with callbacks that send access checks to the grant chosen by an atomic index and send page
 * calls to the table. SetUp fails unless the environment exists and the shell started, resets the
 * index to 0 and copies pointers into static members. use_grant changes the index between
 * invocations.
 */
#pragma once
// One real shell for the whole test program: windows on the private desktop
// whose pages call commands through the page API. Shared by every test of
// the RealWindow suite (the shell runs once per process).
#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands_notify.h"
#include "app/grant.h"
#include "app/lockdown.h"
#include "app/pages.h"
#include "app/state.h"
#include "commands/table.h"
#include "e2e/app/in_process_shell.h"
#include "mention/commands.h"
#include "mention/registry.h"
#include "notify/notifier.h"
#include "notify/watch.h"
#include "support/e2e_env.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace testing_support {

// Served at /page.html by both servers, so a URL's origin changes while its content stays the
// same.
inline constexpr const char* PAGE =
    R"(<!doctype html><html><head><title>t</title></head><body><p>page</p></body></html>)";

// A page of the app origin holding a frame of another origin that calls a
// command and reports to its parent.
inline std::string frame_host(const std::string& frame_url) {
    // The frame URL is a parameter so that the frame can come from a different host than the page
    // holding it.
    return R"(<!doctype html><html><body><script>
window.addEventListener('message', function (e) { window.__frame = e.data; });
</script><iframe src=")" +
           frame_url + R"("></iframe></body></html>)";
}
// Reports 'no page API' when the injected object is missing, so a test can tell a missing API
// apart from a refused command.
inline constexpr const char* FRAME = R"(<!doctype html><html><body><script>
var api = window.__QUELT_INTERNALS__;
if (!api) parent.postMessage({ok: false, error: 'no page API'}, '*');
else api.invoke('agent_notify_prefs', {}).then(
  function (v) { parent.postMessage({ok: true, value: v}, '*'); },
  function (e) { parent.postMessage({ok: false, error: String(e)}, '*'); });
</script></body></html>)";

// Everything the RealWindow tests share, built on first use and ended at
// program exit (the shell's loop first, then the servers).
struct RealWorld {
    // Stays null when no shared environment exists; the constructor then returns early and SetUp
    // fails on its first assert.
    E2eEnv* env = nullptr;
    TempDir dir;
    HttpServer site;                 // the app origin
    HttpServer other_site;           // another port
    std::vector<app::Grant> grants;  // chosen by `grant`
    // Index into grants. The access callback reads it on every check, so a change takes effect on
    // the next call without restarting the shell.
    std::atomic<size_t> grant{0};
    commands::Table table;
    app::States states;
    InProcessShell shell;
    // Holds "not started" until shell.start replaces it, which also covers an early return.
    core::Expected<void> started = core::fail("not started");

    RealWorld() {
        env = shared_e2e_env();
        if (!env) return;
        env->export_to_this_process();
        for (auto* server : {&site, &other_site}) {
            server->serve_text("GET", "/page.html", PAGE, "text/html");
            server->serve_text("GET", "/frame.html", FRAME, "text/html");
        }
        // The frame comes from host localhost on the same server, which is a different origin from
        // site.origin() under grant 0.
        site.serve_text("GET", "/frame-host.html", frame_host(site.url_for_host("localhost", "/frame.html")),
                        "text/html");
        grants.push_back(app::build_grant(*app::url_origin(site.origin()), "quelt"));
        grants.push_back(
            app::build_grant(*app::url_origin("https://127.0.0.1:" + std::to_string(site.port())), "quelt"));
        grants.push_back(app::build_grant(*app::url_origin(site.url_for_host("localhost", "")), "quelt"));

        table.add_all(app::notify_commands(states));
        table.add_all(mention::page_commands({states.mentions}));
        // Shared states are filled before start, so commands dispatched after the shell starts
        // find them.
        states.notifier.set(notify::notifier_load(dir / "notifications.json"));
        states.watchers.set(std::make_shared<notify::Watchers>());
        states.mentions.set(std::make_shared<mention::Mentions>());

        shell::AppConfig config;
        config.app_id = "ir.dorvenika.agent.e2e.windows";
        config.lookup = [](const std::string& path) { return app::local_page_lookup(path); };
        config.access = [this](std::string_view command, std::string_view window, std::string_view url) {
            return app::grant_allows(grants[grant.load()], command, window, url);
        };
        config.dispatcher = [this](shell::PageCallPtr call) { return table.dispatch(std::move(call)); };
        config.setup = [this]() -> core::Expected<void> {
            shell::WindowSpec main;
            main.label = "main";
            main.title = "Page API main";
            main.url = shell::local_url("index.html");
            main.scripts.push_back({std::string(app::lockdown_script()), true});
            TRY(shell::create_window(main));
            shell::WindowSpec payment;
            payment.label = "payment";
            payment.title = "Page API payment";
            // The payment window opens an app-origin page directly, so a refusal there comes from
            // the window label and not from the origin.
            payment.url = site.url("/page.html");
            return shell::create_window(payment);
        };
        started = shell.start(std::move(config));
    }
    ~RealWorld() { shell.stop(); }
};

inline RealWorld& real_world() {
    // Function-local static: built on first use and destroyed at program exit.
    static RealWorld world;
    return world;
}

class RealWindow : public ::testing::Test {
protected:
    void SetUp() override {
        auto& w = real_world();
        ASSERT_NE(w.env, nullptr);
        ASSERT_TRUE(w.started) << w.started.error();
        // Reset for each test, so the grant one test chose does not carry into the next.
        w.grant = 0;
        s_env = w.env;
        s_app = &w.site;
        s_other = &w.other_site;
        s_shell = &w.shell;
    }
    static void use_grant(size_t index) { real_world().grant = index; }

    static inline E2eEnv* s_env = nullptr;
    static inline HttpServer* s_app = nullptr;
    static inline HttpServer* s_other = nullptr;
    static inline InProcessShell* s_shell = nullptr;
};

// The exact refusal text the access check produces, used as the expected error string.
inline std::string acl(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

}  // namespace testing_support
