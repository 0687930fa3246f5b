/*
 * Backs the ShellApp fixture: each test gets the shared desktop environment and a fresh loopback
 * HTTP server that serves the test pages and accepts page reports. launch then starts the app with
 * environment variables naming its instance, start page, allowed origin and page folder. The app
 * writes one JSON object per line on standard output; wait_for, lines and calls_from filter those
 * lines by their "kind" field, while page_report reads report bodies posted to the server. On a
 * failed test TearDown prints what every launched app wrote, then releases the apps before the
 * server.
 */
#include "shell_app_harness.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <glib.h>

namespace shell_e2e {

// A line that is not JSON, such as a blank line, becomes a default Json; callers test is_object()
// and so pass over it instead of failing.
Json parse_line(const std::string& line) {
    auto parsed = core::parse_json(line);
    return parsed ? *parsed : Json();
}

void ShellApp::SetUp() {
    env = testing_support::shared_e2e_env();
    ASSERT_NE(env, nullptr);
    server = std::make_unique<testing_support::HttpServer>();
    server->serve_folder("/", PAGES);
    // page_report reads reports from the requests the server has seen, so the reply only
    // acknowledges them with 204 and an empty body.
    server->handle("POST", "/report", [](const testing_support::HttpRequest&) {
        return testing_support::HttpReply{204, "", "text/plain", {}};
    });
}

void ShellApp::TearDown() {
    // What the app said helps more than the assertion alone.
    if (HasFailure() || std::getenv("SHELL_E2E_VERBOSE")) {
        for (const auto& app : apps) {
            std::string out;
            // Each output line is cut to 400 characters and standard error to 4000, so one long
            // line cannot bury the rest of the log.
            for (const auto& line : app->stdout_lines()) out += line.substr(0, 400) + "\n";
            std::printf("--- app %d output:\n%s--- standard error:\n%s\n", int(app->pid()), out.c_str(),
                        app->stderr_text().substr(0, 4000).c_str());
        }
    }
    apps.clear();
    server.reset();
}

std::shared_ptr<testing_support::E2eProcess> ShellApp::launch(const std::string& url,
                                                              std::map<std::string, std::string> vars) {
    // Each launch its own instance, unless the test says otherwise.
    static std::atomic<int> counter{0};
    // The id joins this test process's id and a counter shared by every test in it, e.g. the third
    // launch in process 4242 gets ...p4242n2; distinct ids keep a launch from handing its
    // arguments to an earlier app as a second instance.
    app_id = "org.quelt.ShellTest.p" + std::to_string(getpid()) + "n" + std::to_string(counter++);
    // emplace keeps any value the caller already put in vars, so a test's own SHELL_TEST_APP_ID or
    // URL wins; app_id is still updated either way.
    vars.emplace("SHELL_TEST_APP_ID", app_id);
    vars.emplace("SHELL_TEST_URL", url);
    vars.emplace("SHELL_TEST_ORIGINS", server->origin());
    vars.emplace("SHELL_TEST_PAGES", PAGES);
    // For a sanitizer build of the program (SHELL_E2E_APP); others ignore them.
    vars.emplace("ASAN_OPTIONS", "detect_leaks=0");
    vars.emplace("UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" QUELT_SOURCE_DIR "/tests/e2e/shell/ubsan.supp");
    auto app = env->spawn({APP}, {"", vars});
    // The test is marked failed but goes on; callers get nullptr and must assert on it before use.
    if (!app) {
        ADD_FAILURE() << "cannot start the test app: " << app.error();
        return nullptr;
    }
    apps.push_back(*app);
    return *app;
}

std::optional<Json> ShellApp::wait_for(const testing_support::E2eProcess& app, const std::string& kind,
                                       const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit) {
    auto line = app.wait_for_line(
        [&](const std::string& text) {
            Json j = parse_line(text);
            // An empty match accepts every line of the right kind.
            return j.is_object() && j.value("kind", "") == kind && (!match || match(j));
        },
        limit);
    if (!line) return std::nullopt;
    // wait_for_line hands back the text, so the matching line is parsed again to return it.
    return parse_line(*line);
}

std::vector<Json> ShellApp::lines(const testing_support::E2eProcess& app, const std::string& kind) {
    std::vector<Json> out;
    for (const auto& text : app.stdout_lines()) {
        Json j = parse_line(text);
        if (j.is_object() && j.value("kind", "") == kind) out.push_back(j);
    }
    return out;
}

std::optional<Json> ShellApp::page_report(const std::string& name) {
    auto request = server->wait_for_request(
        [&](const testing_support::HttpRequest& r) { return r.method == "POST" && r.query == "from=" + name; }, LIMIT);
    if (!request) return std::nullopt;
    return parse_line(request->body);
}

std::string ShellApp::command_page(const std::string& command, const Json& args) {
    // Both parts are escaped with no reserved characters allowed, so quotes, braces and & in the
    // JSON cannot break the query; {"label":"main"} becomes %7B%22label%22%3A%22main%22%7D.
    char* kind = g_uri_escape_string(command.c_str(), nullptr, false);
    char* text = g_uri_escape_string(args.dump().c_str(), nullptr, false);
    std::string url = server->url("/command.html?kind=" + std::string(kind) + "&args=" + text);
    // The escaped strings are newly allocated by GLib and freed once copied into url.
    g_free(kind);
    g_free(text);
    return url;
}

size_t ShellApp::calls_from(const testing_support::E2eProcess& app, const std::string& name) {
    size_t n = 0;
    for (const Json& call : lines(app, "call")) {
        const Json& args = call["args"];
        // Matches by prefix: name "poll" also counts calls from "poll-2"; calls whose args are not
        // an object or lack a string "from" are skipped.
        if (args.is_object() && args.contains("from") && args["from"].is_string() &&
            args["from"].get<std::string>().rfind(name, 0) == 0)
            ++n;
    }
    return n;
}

}  // namespace shell_e2e
