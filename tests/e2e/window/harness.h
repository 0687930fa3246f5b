#pragma once
// Runs the shell inside the test program on the private desktop: the test
// thread runs the GTK loop, the scenario runs on a worker and ends the loop
// when it returns. Links handed to the desktop's default handler land in a
// recorder (an XDG .desktop handler for http, https and mailto) instead of a
// browser.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/expected.h"
#include "shell/shell.h"
#include "support/e2e_env.h"
#include "support/http_server.h"

namespace window_e2e {

using namespace std::chrono_literals;

// The private desktop with the recorder installed; nullptr (and a test
// failure) when it cannot start.
testing_support::E2eEnv* desktop();

// The web view takes its language from the locale; a Persian one is built
// under this folder (for LOCPATH) so the machine needs none installed.
std::string persian_locale_dir();

// Where screenshots are kept for a person to look at (made on first use).
std::string shot_dir();

// Links the desktop's default handler received, in order.
std::vector<std::string> recorded_links();
void clear_recorded_links();
// Waits until `n` links were recorded.
bool wait_links(size_t n, std::chrono::milliseconds limit = testing_support::kWaitLimit);

// Serves `body` as HTML at GET `path`, closing each connection so that the
// server's end never waits out the browser's keep-alive.
void serve_page(testing_support::HttpServer& server, const std::string& path, std::string body);

// Answers every other GET with 404, closing the connection; set it last.
void close_unmatched(testing_support::HttpServer& server);

// Serves the embedded pages with `app_url` as the app address.
std::optional<shell::SchemeResource> test_pages(const std::string& path, const std::string& app_url);

// Page loads seen by windows built with `record_loads`.
struct LoadLog {
    void add(const std::string& label, shell::PageLoad event, const std::string& url);
    // Waits for a finished load of `label` whose address satisfies `match`.
    bool wait_finished(const std::string& label, const std::function<bool(const std::string&)>& match,
                       std::chrono::milliseconds limit = testing_support::kWaitLimit);
    bool has_finished(const std::string& label, const std::string& url);
    // Whether the last load of `label` has started and not yet ended.
    bool loading(const std::string& label);
    std::vector<std::string> finished(const std::string& label);
    std::vector<std::string> started(const std::string& label);
    void clear();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::tuple<std::string, shell::PageLoad, std::string>> m_events;
};

// Runs the shell until `scenario` returns. `setup` runs on the main thread
// once the loop is ready (create windows there); `app_url` is the app
// address the local error page probes.
void run_shell(const std::string& app_url, std::function<core::Expected<void>()> setup, std::function<void()> scenario);

// Evaluates a script in a window's page from the scenario thread and waits
// for its JSON result.
core::Expected<std::string> eval(const std::string& label, const std::string& script,
                                 std::chrono::milliseconds limit = testing_support::kWaitLimit);

}  // namespace window_e2e
