// The access check and the command layer in real windows: pages of several
// origins in window "main", a frame, and the payment window call commands
// through the page API.
#include "e2e/app/real_window.h"

namespace {

using testing_support::acl;
using testing_support::RealWindow;

// Each case picks a grant, optionally loads a URL, then invokes its command with empty arguments.
// Cases share the windows and run in order, so a case with an empty url runs on the page the
// previous load left behind; for example, the blank-url cases from "unknown command name" down run
// on the app-origin page.
TEST_F(RealWindow, AccessDecisionsByWindowAndOrigin) {
    // RealWorld is shared across the whole process, so this expected value holds only while no
    // earlier test has changed the preferences.
    const std::string prefs = R"({"enabled":true,"sound":true,"preview":true,"lang":"fa"})";
    const std::string port = std::to_string(s_app->port());
    struct Case {
        const char* name;
        size_t grant;
        const char* window;
        std::string url;  // empty: the window stays where it is
        // Names are matched verbatim, so a trailing blank makes a different, refused name. A name
        // that passes the access check but has no command gets "not found" instead of the ACL
        // text.
        std::string command;
        std::string error;  // empty: allowed, answering the preferences
    } cases[] = {
        {"local page in main", 0, "main", shell::local_url("index.html"), "agent_notify_prefs", ""},
        {"local error page in main", 0, "main", shell::local_url("error.html#offline"), "agent_notify_prefs", ""},
        {"app origin in main", 0, "main", s_app->url("/page.html?x=1#top"), "agent_notify_prefs", ""},
        {"unknown command name", 0, "main", "", "agent_foo", acl("agent_foo")},
        {"name with a trailing blank", 0, "main", "", "agent_notify_prefs ", acl("agent_notify_prefs ")},
        {"granted name no family answers", 0, "main", "", "agent_info", "Command agent_info not found"},
        {"shell window service", 0, "main", "", "plugin:window|close", acl("plugin:window|close")},
        {"shell event service", 0, "main", "", "plugin:event|emit", acl("plugin:event|emit")},
        {"shell opener service", 0, "main", "", "plugin:opener|open_url", acl("plugin:opener|open_url")},
        {"shell path service", 0, "main", "", "plugin:path|resolve_directory", acl("plugin:path|resolve_directory")},
        {"other host, same port", 0, "main", s_app->url_for_host("localhost", "/page.html"), "agent_notify_prefs",
         acl("agent_notify_prefs")},
        {"other port", 0, "main", s_other->url("/page.html"), "agent_notify_prefs", acl("agent_notify_prefs")},
        {"payment window on the app origin", 0, "payment", "", "agent_notify_prefs", acl("agent_notify_prefs")},
        {"http page for an https app origin", 1, "main", s_app->url("/page.html"), "agent_notify_prefs",
         acl("agent_notify_prefs")},
        {"https app origin still allows local pages", 1, "main", shell::local_url("index.html"), "agent_notify_prefs",
         ""},
        {"app origin on localhost", 2, "main", s_app->url_for_host("localhost", "/page.html"), "agent_notify_prefs",
         ""},
        {"sub-domain of the app host", 2, "main", "http://sub.localhost:" + port + "/page.html", "agent_notify_prefs",
         acl("agent_notify_prefs")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_grant(c.grant);
        // With no url, the case deliberately keeps the previous page. A failed load stops the
        // whole test because later cases depend on that page.
        if (!c.url.empty()) {
            auto loaded = s_shell->load(c.window, c.url);
            ASSERT_TRUE(loaded) << loaded.error();
        }
        // The outer Expected fails only when the call cannot be made at all; a refused or failed
        // command still returns an answer with ok false.
        auto answer = s_shell->invoke(c.window, c.command, "{}");
        ASSERT_TRUE(answer) << answer.error();
        if (c.error.empty()) {
            ASSERT_TRUE(answer->ok) << answer->error;
            EXPECT_EQ(answer->value, core::Json::parse(prefs));
        } else {
            EXPECT_FALSE(answer->ok);
            EXPECT_EQ(answer->error, c.error);
        }
    }
}

// The host page on the app origin embeds a frame from host localhost, which is another origin
// under grant 0 (set by SetUp). The frame's result reaches the parent via postMessage.
TEST_F(RealWindow, FramesAreRefused) {
    ASSERT_TRUE(s_shell->load("main", s_app->url("/frame-host.html")));
    // postMessage arrives asynchronously, so the test polls until the parent has stored the
    // frame's report.
    ASSERT_TRUE(s_shell->wait_true("main", "window.__frame"));
    auto frame = s_shell->eval("main", "window.__frame");
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["ok"], false);
    // The refusal text, rather than 'no page API', shows that the frame reached the API and the
    // access check refused it.
    EXPECT_EQ((*frame)["error"], acl("agent_notify_prefs"));
    // The top frame of the same page keeps its grant.
    auto top = s_shell->invoke("main", "agent_notify_prefs", "{}");
    ASSERT_TRUE(top);
    EXPECT_TRUE(top->ok) << top->error;
}

TEST_F(RealWindow, EventsCanBeSubscribedOnlyWhereGranted) {
    ASSERT_TRUE(s_shell->load("main", s_app->url("/page.html")));
    // The trailing ", 1" makes the evaluated expression a plain number instead of the promise. The
    // promise records its outcome in window.__listen, which the test then polls.
    auto listen = R"(window.__QUELT_INTERNALS__.listen('agent://connection', function (e) { window.__got = e; })
        .then(function (u) { window.__unlisten = u; window.__listen = 'ok'; },
              function (e) { window.__listen = String(e); }), 1)";
    ASSERT_TRUE(s_shell->eval("main", listen));
    ASSERT_TRUE(s_shell->wait_true("main", "window.__listen"));
    EXPECT_EQ(*s_shell->eval("main", "window.__listen"), "ok");
    shell::emit("agent://connection", true);
    ASSERT_TRUE(s_shell->wait_true("main", "window.__got"));
    // The listener receives the event name together with its payload.
    EXPECT_EQ(*s_shell->eval("main", "window.__got"),
              core::Json::parse(R"({"event":"agent://connection","payload":true})"));
    ASSERT_TRUE(s_shell->eval("main", "window.__unlisten().then(function () { window.__unl = 'ok'; },"
                                      " function (e) { window.__unl = String(e); }), 1"));
    ASSERT_TRUE(s_shell->wait_true("main", "window.__unl"));
    EXPECT_EQ(*s_shell->eval("main", "window.__unl"), "ok");

    // The payment window may still be loading when a busy machine gets here.
    ASSERT_TRUE(s_shell->wait_true("payment", "document.readyState === 'complete' && window.__QUELT_INTERNALS__"));
    // The payment window shows the app origin too, yet its listen request is refused with the ACL
    // text for "listen".
    auto requested = s_shell->eval("payment", listen);
    ASSERT_TRUE(requested) << requested.error();
    ASSERT_TRUE(s_shell->wait_true("payment", "window.__listen"));
    EXPECT_EQ(*s_shell->eval("payment", "window.__listen"), acl("listen"));
}

// args is JavaScript source evaluated in the page, so unquoted keys and a Uint8Array are real page
// values, not JSON text.
TEST_F(RealWindow, ArgumentRules) {
    ASSERT_TRUE(s_shell->load("main", s_app->url("/page.html")));
    struct Case {
        const char* name;
        const char* command;
        const char* args;
        // When answer is null and error is also null, only the message prefix is checked (see the
        // rfind below).
        const char* answer;  // JSON, or nullptr for an error
        const char* error;
    } cases[] = {
        {"missing key", "agent_unwatch_reply", "{}", nullptr, "command agent_unwatch_reply missing required key chat"},
        {"wrong type", "agent_unwatch_reply", "{chat: 5}", nullptr,
         "invalid args `chat` for command `agent_unwatch_reply`: invalid type: integer `5`, expected a string"},
        {"choice outside its list", "agent_set_notify_prefs", "{prefs: {lang: 'de'}}", nullptr, nullptr},
        {"bytes payload", "agent_set_notify_prefs", "new Uint8Array([1, 2])", nullptr,
         "command agent_set_notify_prefs expected a value for key prefs but the IPC call used a bytes payload"},
        {"record as an array", "agent_set_notify_prefs", "{prefs: [false], ignored: 1}",
         R"({"enabled":false,"sound":true,"preview":true,"lang":"fa"})", nullptr},
        {"unknown keys ignored", "ws_index_close", "{root: '/nonexistent', other: [1]}", "null", nullptr},
    };
    // "record as an array" really stores enabled=false in the shared notifier: [false] sets only
    // the first field, and the unknown key "ignored" is dropped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = s_shell->invoke("main", c.command, c.args);
        ASSERT_TRUE(answer) << answer.error();
        if (c.answer) {
            ASSERT_TRUE(answer->ok) << answer->error;
            EXPECT_EQ(answer->value, core::Json::parse(c.answer));
        } else {
            ASSERT_FALSE(answer->ok);
            if (c.error)
                EXPECT_EQ(answer->error, c.error);
            else
                EXPECT_EQ(answer->error.rfind("invalid args `prefs` for command `agent_set_notify_prefs`: ", 0), 0u)
                    << answer->error;
        }
    }
}

}  // namespace
