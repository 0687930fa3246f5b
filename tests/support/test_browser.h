#pragma once
// The real browser of the tests, kept off the outside network: a wrapper
// script that runs /usr/bin/chromium with every host name but 127.0.0.1 and
// localhost mapped to "not found", set as QUELT_AGENT_BROWSER for a scope.
#include <chrono>
#include <optional>
#include <string>

#include "browser/launch.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace testing_support {

// The limits that tests give a browser they start, real or stand-in: far
// above what a browser needs on a machine that other builds keep busy, so
// that the program's own limits (20 seconds to start and per DevTools reply,
// 45 for a whole launch; 20, 10 and 3 for a page's load and the report's
// answer) never decide a test, yet bounded, so that a browser that hangs
// still fails it. The program's limits are tested on a manual clock.
inline constexpr browser::BrowserLimits kTestBrowserLimits{
    std::chrono::minutes(10), std::chrono::minutes(10), {kWaitLimit, kWaitLimit, kWaitLimit}};
inline constexpr auto kTestLaunchLimit = std::chrono::minutes(15);

// Writes the wrapper once per process (in a private temporary folder) and
// returns its path.
std::string test_browser_wrapper();

// QUELT_AGENT_BROWSER points at the wrapper while this lives.
class ScopedTestBrowser {
public:
    ScopedTestBrowser() : m_env("QUELT_AGENT_BROWSER", test_browser_wrapper()) {}

private:
    ScopedEnv m_env;
};

// A fixture page: the body inside a complete document whose icon is an
// empty data address, so no favicon request muddies the network log.
std::string fixture_page(const std::string& title, const std::string& body);

}  // namespace testing_support
