#include "tool_calls.h"

#include <csignal>
#include <filesystem>

#include "browser/processes.h"
#include "core/fs.h"
#include "support/test_browser.h"
#include "support/wait.h"

namespace browser_test {

namespace {

constexpr const char* kKey = "tool-calls";

std::string read_proc(pid_t pid, const char* file) {
    auto [read, why] = core::read_regular_file("/proc/" + std::to_string(pid) + "/" + file, 1 << 20);
    (void)why;
    return read ? read->bytes : std::string();
}

// The process group from /proc/<pid>/stat (the fifth field, after the name
// in parentheses).
pid_t group_of(pid_t pid) {
    std::string stat = read_proc(pid, "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    pid_t ppid = 0, pgrp = -1;
    if (sscanf(stat.c_str() + close + 1, " %*c %d %d", &ppid, &pgrp) < 2) return -1;
    return pgrp;
}

}  // namespace

browser::DriverEnv ToolCalls::driver_env() {
    auto env = browser::production_driver_env(core::Handle(std::make_shared<browser::BrowserProcesses>()),
                                              testing_support::kTestBrowserLimits);
    env.launch_limit = testing_support::kTestLaunchLimit;
    return env;
}

ToolCalls::~ToolCalls() {
    browser::BrowserRequest close;
    close.action = browser::BrowserAction::Close;
    (void)run(close);
    (void)browser::browser_wait_cleanups(testing_support::kWaitLimit);
}

core::Expected<browser::BrowserOutput> ToolCalls::run(browser::BrowserRequest request) {
    request.session_key = kKey;
    core::StopSignal stop;
    return browser::browser_run_tool(m_sessions, request, stop);
}

core::Expected<browser::BrowserOutput> ToolCalls::open(const std::string& url, uint64_t timeout) {
    browser::BrowserRequest request;
    request.action = browser::BrowserAction::Open;
    request.url = url;
    request.timeout = timeout;
    return run(request);
}

browser::BrowserSession* ToolCalls::session() {
    auto slot = m_sessions.find(kKey);
    return slot ? slot->session.get() : nullptr;
}

std::vector<pid_t> browser_processes_of(const browser::BrowserSession& session) {
    const pid_t group = session.process.pid();
    std::vector<pid_t> out;
    for (auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        if (group_of(pid) == group ||
            browser::cmdline_names_profile(read_proc(pid, "cmdline"), session.process.profile()))
            out.push_back(pid);
    }
    return out;
}

int kill_renderers(const browser::BrowserSession& session) {
    int killed = 0;
    for (pid_t pid : browser_processes_of(session)) {
        std::string cmdline = read_proc(pid, "cmdline");
        if (cmdline.find("--type=renderer") == std::string::npos) continue;
        if (kill(pid, SIGKILL) == 0) ++killed;
    }
    return killed;
}

}  // namespace browser_test
