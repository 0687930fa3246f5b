// The application's life: single instance, the end of the loop, setup
// failure, the native choosers and the URL opener.
#include <csignal>
#include <cstring>
#include <fstream>

#include <sys/stat.h>

#include "shell_app_harness.h"
#include "support/temp_dir.h"

namespace shell_e2e {
namespace {

TEST_F(ShellApp, SecondLaunchReachesTheFirstWhichPresentsItsWindow) {
    auto first = launch(server->url("/idle.html"), {{"SHELL_TEST_MINIMIZE", "1"}});
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_for(*first, "page_load", [](const Json& j) { return j["state"] == "finished"; }))
        << first->stderr_text();
    testing_support::TempDir cwd;
    auto second = env->run({APP, "--help", "two words", "--gapplication-service"}, LIMIT,
                           {cwd.path(), {{"SHELL_TEST_APP_ID", app_id}, {"SHELL_TEST_URL", "about:blank"}}});
    ASSERT_TRUE(second.status) << "the second launch did not end";
    EXPECT_EQ(*second.status, 0) << second.err;
    // The second process opened nothing; it only handed over its arguments.
    for (const auto& line : second.out) EXPECT_NE(parse_line(line).value("kind", ""), "ready") << line;

    auto reached = wait_for(*first, "second_instance");
    ASSERT_TRUE(reached);
    EXPECT_EQ((*reached)["args"],
              Json::parse(R"([")" + APP + R"(", "--help", "two words", "--gapplication-service"])"));
    EXPECT_EQ((*reached)["cwd"], cwd.path());
    auto presented = wait_for(*first, "presented");
    ASSERT_TRUE(presented);
    EXPECT_EQ((*presented)["visible"], true);
    EXPECT_EQ((*presented)["minimized"], false);
    EXPECT_EQ((*presented)["focused"], true);
}

TEST_F(ShellApp, ClosingTheLastWindowEndsTheRunAndTheExitHookSeesNoWindow) {
    auto app = launch(command_page("close_window", {{"label", "main"}}));
    ASSERT_TRUE(app);
    auto status = app->wait_exit(LIMIT);
    ASSERT_TRUE(status) << app->stderr_text();
    EXPECT_EQ(*status, 0);
    auto exit = wait_for(*app, "exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ((*exit)["main_exists"], false);
}

// Asked to end by a signal, the program ends as it does on quit: the loop
// returns and the exit hook runs (and with it the clean-up of the program).
TEST_F(ShellApp, EndSignalsRunTheExitHook) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        auto app = launch(server->url("/idle.html"));
        ASSERT_TRUE(app);
        ASSERT_TRUE(wait_for(*app, "page_load", [](const Json& j) { return j["state"] == "finished"; }))
            << app->stderr_text();
        ASSERT_EQ(::kill(app->pid(), sig), 0);
        auto status = app->wait_exit(LIMIT);
        ASSERT_TRUE(status) << app->stderr_text();
        EXPECT_EQ(*status, 0);
        EXPECT_TRUE(wait_for(*app, "exit"));
    }
}

TEST_F(ShellApp, QuitEndsTheRunAndAFailingSetupStopsIt) {
    auto quitting = launch(command_page("quit", Json::object()));
    ASSERT_TRUE(quitting);
    ASSERT_TRUE(quitting->wait_exit(LIMIT));
    auto result = wait_for(*quitting, "run_result");
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["status"], 0);
    EXPECT_FALSE(result->contains("setup_error"));
    EXPECT_FALSE(result->contains("start_error"));
    EXPECT_TRUE(wait_for(*quitting, "exit"));

    auto failing = env->run({APP}, LIMIT, {"", {{"SHELL_TEST_APP_ID", app_id + "f"}, {"SHELL_TEST_SETUP_FAIL", "1"}}});
    ASSERT_TRUE(failing.status);
    EXPECT_NE(*failing.status, 0);
    ASSERT_FALSE(failing.out.empty());
    Json last = parse_line(failing.out.back());
    EXPECT_EQ(last["setup_error"], "setup failed on purpose");
    for (const auto& line : failing.out) {
        EXPECT_NE(parse_line(line).value("kind", ""), "ready");
        EXPECT_NE(parse_line(line).value("kind", ""), "exit");  // no exit hook without a setup
    }
}

// Runs xdotool with `args`; the first line it printed.
core::Expected<std::string> xdotool(testing_support::E2eEnv& env, std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto r = env.run(args, LIMIT);
    if (!r.status || *r.status != 0)
        return core::fail(args[1] + " failed: " + (r.status ? std::to_string(*r.status) : "time-out") + " " + r.err);
    return r.out.empty() ? std::string() : r.out.front();
}

// Sends each of `keys` to the window that has the focus: an xdotool key
// combination, or "type:" and a text to type.
core::Expected<void> send_keys(testing_support::E2eEnv& env, const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
        if (k.rfind("type:", 0) == 0)
            TRY(xdotool(env, {"type", "--delay", "5", k.substr(5)}));
        else
            TRY(xdotool(env, {"key", k}));
    }
    return {};
}

// Drives a GTK file chooser with the keyboard, through the X server.
core::Expected<void> type_into(testing_support::E2eEnv& env, const std::string& title,
                               const std::vector<std::string>& keys) {
    // xdotool gives up with BadWindow when another window vanishes while it
    // scans the tree (the dialog's own helper windows do); scan again.
    core::Expected<std::string> found = core::fail("not tried");
    for (int attempt = 0; attempt < 5 && !found; ++attempt)
        found = xdotool(env, {"search", "--sync", "--onlyvisible", "--limit", "1", "--name", "^" + title + "$"});
    std::string window = TRY(std::move(found));
    // The window manager may not take the request while the dialog is still
    // being mapped; ask again a few times.
    core::Expected<std::string> active = core::fail("not tried");
    for (int attempt = 0; attempt < 5 && !active; ++attempt)
        active = xdotool(env, {"windowactivate", "--sync", window});
    if (!active) return core::fail(active.error());
    return send_keys(env, keys);
}

TEST_F(ShellApp, ChoosersRunFromAWorkerAndAnswerWhenClosed) {
    testing_support::TempDir dir;
    std::string file = dir.write("export.ZIP", "zip");

    struct Case {
        const char* name;
        std::string args;  // JSON
        std::vector<std::string> keys;
        // Ends the dialog; GTK may not take it while the dialog still loads
        // the folder, so it is pressed again until the answer comes.
        std::string last_key;
        // Sent before every 8th further press: on a busy desktop the typed
        // text may have gone elsewhere than the location field (the dialog
        // then answers none of the presses), so it is typed afresh. Not
        // sooner: the dialog often takes only the second press, and text
        // typed while it handles the first went astray (it answered "/").
        // Not with Ctrl+L, which hides the field when that has the focus.
        std::vector<std::string> again;
        Json answer;
    };
    std::vector<Case> cases = {
        {"pick_folder", R"({"title":"Choose a test folder"})", {}, "Escape", {}, nullptr},
        {"pick_file",
         R"({"title":"Choose a test file","extensions":["zip"]})",
         {"ctrl+l", "type:" + file},
         "Return",
         {"ctrl+a", "type:" + file},
         file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json args = Json::parse(c.args);
        std::string title = args["title"];
        auto app = launch(command_page(c.name, args));
        ASSERT_TRUE(app);
        auto typed = type_into(*env, title, c.keys);
        ASSERT_TRUE(typed) << typed.error();
        std::optional<Json> report;
        // The key is pressed again until the dialog has taken it.
        const auto until = std::chrono::steady_clock::now() + testing_support::kWaitLimit;
        for (int presses = 0; !report && std::chrono::steady_clock::now() < until; ++presses) {
            // Once the dialog has gone these reach the page, which ignores them.
            if (presses > 0 && presses % 8 == 0) {
                auto retyped = send_keys(*env, c.again);
                ASSERT_TRUE(retyped) << retyped.error();
            }
            auto pressed = send_keys(*env, {c.last_key});
            ASSERT_TRUE(pressed) << pressed.error();
            report = wait_for(*app, "report", {}, 500ms);
        }
        ASSERT_TRUE(report) << app->stderr_text();
        EXPECT_EQ((*report)["data"], Json({{"result", c.answer}}));
        app->stop();
    }
}

TEST_F(ShellApp, OpenUrlHandsTheAddressToTheDefaultHandler) {
    testing_support::TempDir home;
    std::string opened = home / "opened.txt";
    std::string script = home.write("browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + opened + "\n");
    chmod(script.c_str(), 0755);
    home.write("data/applications/shell-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Shell test browser\nExec=" + script +
                   " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
    home.write("config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=shell-test-browser.desktop\n");
    std::map<std::string, std::string> vars = {{"XDG_DATA_HOME", home / "data"}, {"XDG_CONFIG_HOME", home / "config"}};

    const std::string target = "https://example.invalid/path?q=1&r=%C3%A9";
    auto app = launch(command_page("open_url", {{"url", target}}), vars);
    ASSERT_TRUE(app);
    auto report = wait_for(*app, "report");
    ASSERT_TRUE(report) << app->stderr_text();
    EXPECT_EQ((*report)["data"], Json({{"result", nullptr}}));
    ASSERT_TRUE(testing_support::wait_for([&] { return testing_support::read_file(opened) == target + "\n"; }, LIMIT))
        << testing_support::read_file(opened);

    // No handler for the scheme: the system's reason comes back.
    auto failing = launch(command_page("open_url", {{"url", "nosuchscheme://x"}}), vars);
    ASSERT_TRUE(failing);
    auto refused = wait_for(*failing, "report");
    ASSERT_TRUE(refused);
    ASSERT_TRUE((*refused)["data"].contains("error")) << (*refused)["data"];
    EXPECT_FALSE((*refused)["data"]["error"].get<std::string>().empty());
}

TEST_F(ShellApp, AttentionHintEndsWhenTheWindowTakesTheFocus) {
    auto app = launch(server->url("/attention.html?limit=" + std::to_string(LIMIT.count())));
    ASSERT_TRUE(app);
    // Past the page's two waits for the window manager, so that the page
    // says which of them ran out.
    auto report = wait_for(*app, "report", {}, 3 * LIMIT);
    ASSERT_TRUE(report) << app->stderr_text();
    EXPECT_EQ((*report)["data"], Json::parse(R"({"urgent_while_away": true, "urgent_when_back": false})"));
}

}  // namespace
}  // namespace shell_e2e
