#pragma once
// Runs shell-test-app on the shared end-to-end desktop with pages served by
// a loopback HTTP server, and reads what it writes (one JSON object a line).
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/e2e_env.h"
#include "support/http_server.h"
#include "support/wait.h"

namespace shell_e2e {

using Json = core::Json;
using namespace std::chrono_literals;

// Generous: the machine running the tests may be busy (a page's dozen calls
// took over 30 s under a build, browsers and windows beside it). Only a
// program that never answers runs into it.
inline constexpr std::chrono::milliseconds LIMIT = testing_support::kWaitLimit;

inline const std::string PAGES = QUELT_SOURCE_DIR "/tests/e2e/shell/pages";
// SHELL_E2E_APP runs another build of the test program (the sanitizer tree's).
inline const std::string APP = [] {
    const char* other = std::getenv("SHELL_E2E_APP");
    return std::string(other && *other ? other : QUELT_BINARY_DIR "/shell-test-app");
}();

// One line of the app's output, parsed (null when it is not JSON).
Json parse_line(const std::string& line);

class ShellApp : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the app on `url` with extra environment variables.
    std::shared_ptr<testing_support::E2eProcess> launch(const std::string& url,
                                                        std::map<std::string, std::string> env = {});
    // The first line of `kind` for which `match` holds (seen or to come).
    std::optional<Json> wait_for(const testing_support::E2eProcess& app, const std::string& kind,
                                 const std::function<bool(const Json&)>& match = {},
                                 std::chrono::milliseconds limit = LIMIT);
    // Every line of `kind` so far.
    std::vector<Json> lines(const testing_support::E2eProcess& app, const std::string& kind);
    // The body of the first POST /report?from=<name>, parsed.
    std::optional<Json> page_report(const std::string& name);
    // A page that calls `command` with `args` and reports the answer as
    // {"result": value} or {"error": text}.
    std::string command_page(const std::string& command, const Json& args);
    // Dispatcher calls whose arguments hold "from": <name>.
    size_t calls_from(const testing_support::E2eProcess& app, const std::string& name);

    testing_support::E2eEnv* env = nullptr;
    std::unique_ptr<testing_support::HttpServer> server;
    std::string app_id;  // of the last launch
    std::vector<std::shared_ptr<testing_support::E2eProcess>> apps;
};

}  // namespace shell_e2e
