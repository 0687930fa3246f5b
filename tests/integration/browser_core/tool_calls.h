#pragma once
// Browser calls through the tool's own driver on a browser of the test's
// own (its environment is the one in force when the first call starts), and
// what the test sees of that browser's processes.
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "browser/driver.h"

namespace browser_test {

// A call's limit far above what any call needs, past the longest a tool call
// may ask for: a busy machine decides no test, only a call that waits on a
// dead page runs into it.
inline constexpr uint64_t kLongestCall = 900;

class ToolCalls {
public:
    ToolCalls() : m_sessions(driver_env()) {}
    // Closes the browser and waits for its clean-up.
    ~ToolCalls();
    ToolCalls(const ToolCalls&) = delete;
    ToolCalls& operator=(const ToolCalls&) = delete;

    core::Expected<browser::BrowserOutput> run(browser::BrowserRequest request);
    core::Expected<browser::BrowserOutput> open(const std::string& url, uint64_t timeout = kLongestCall);
    // The open browser of the calls (between calls only), or null.
    browser::BrowserSession* session();

private:
    // The program's driver with the test limits of a browser.
    static browser::DriverEnv driver_env();
    browser::BrowserSessions m_sessions;
};

// Every process of the browser: its process group, and whatever names its
// profile folder.
std::vector<pid_t> browser_processes_of(const browser::BrowserSession& session);
// Sends SIGKILL to every renderer of the browser; how many there were.
int kill_renderers(const browser::BrowserSession& session);

}  // namespace browser_test
