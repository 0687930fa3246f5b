/*
 * Starts the shared private desktop once and registers a shell-script handler for http, https and
 * mailto, so that each link opened through it is appended to a file under the desktop's home;
 * helpers read that file, serve loopback test pages and build a Persian locale on demand.
 * run_shell runs the shell loop on the calling thread. Its setup hook starts a worker that runs
 * the scenario and then quits the loop, and the worker is joined after the loop returns. LoadLog
 * gathers page-load events under a mutex and wakes threads waiting on them. eval turns an
 * asynchronous script result into a bounded blocking wait.
 */
#include "harness.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "app/config.h"
#include "app/pages.h"
#include "shell/main_thread.h"
#include "support/temp_dir.h"

namespace window_e2e {

namespace {

// Empty when no desktop started; opening the empty path fails, so recorded_links gives nothing and
// unlink simply fails.
std::string recorder_log() { return desktop() ? desktop()->home() + "/opened-links.txt" : std::string(); }

void install_recorder(testing_support::E2eEnv& env) {
    const std::string home = env.home();
    const auto vars = env.environment();
    // The XDG variables the desktop exports take precedence, with the usual defaults under its
    // home, so the handler is written where XDG lookups read.
    const std::string data = vars.count("XDG_DATA_HOME") ? vars.at("XDG_DATA_HOME") : home + "/.local/share";
    const std::string config = vars.count("XDG_CONFIG_HOME") ? vars.at("XDG_CONFIG_HOME") : home + "/.config";
    ::mkdir(data.c_str(), 0700);
    ::mkdir((data + "/applications").c_str(), 0700);
    ::mkdir(config.c_str(), 0700);
    // The script appends its first argument as one line; printf '%s\n' keeps a '%' in a link from
    // being read as a format.
    const std::string script = home + "/record-link";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << home << "/opened-links.txt'\n";
    ::chmod(script.c_str(), 0755);
    // %u hands the single URL to the script; NoDisplay keeps the entry out of menus.
    std::ofstream(data + "/applications/link-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Link recorder\nExec=" << script
        << " %u\nNoDisplay=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream(config + "/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=link-recorder.desktop\n"
           "x-scheme-handler/https=link-recorder.desktop\nx-scheme-handler/mailto=link-recorder.desktop\n";
}

// Counts run_shell calls in this process, giving each run its own app id.
std::atomic<int> s_runs{0};

}  // namespace

testing_support::E2eEnv* desktop() {
    // Static local: the recorder is installed and the environment exported only on the first call;
    // every later call returns the same pointer, nullptr included.
    static testing_support::E2eEnv* env = [] {
        testing_support::E2eEnv* e = testing_support::shared_e2e_env();
        if (e) {
            install_recorder(*e);
            e->export_to_this_process();
        }
        return e;
    }();
    return env;
}

std::string persian_locale_dir() {
    const std::string dir = std::string(QUELT_BINARY_DIR) + "/locales";
    // A locale compiled by an earlier run is reused; localedef runs only when its LC_CTYPE file is
    // unreadable.
    if (::access((dir + "/fa_IR.UTF-8/LC_CTYPE").c_str(), R_OK) == 0) return dir;
    ::mkdir(dir.c_str(), 0755);
    auto made =
        desktop()->run({"localedef", "-i", "fa_IR", "-f", "UTF-8", dir + "/fa_IR.UTF-8"}, testing_support::kWaitLimit);
    // A failed build is reported as a test failure, yet the folder is still returned.
    EXPECT_EQ(made.status, 0) << made.err;
    return dir;
}

std::string shot_dir() {
    const std::string dir = std::string(QUELT_BINARY_DIR) + "/page-shots";
    ::mkdir(dir.c_str(), 0755);
    return dir;
}

std::vector<std::string> recorded_links() {
    std::vector<std::string> links;
    std::ifstream in(recorder_log());
    for (std::string line; std::getline(in, line);) links.push_back(line);
    return links;
}

// Deleting the log resets the count that wait_links compares against.
void clear_recorded_links() { ::unlink(recorder_log().c_str()); }

bool wait_links(size_t n, std::chrono::milliseconds limit) {
    // At least n, so extra links also end the wait.
    return testing_support::wait_for([n] { return recorded_links().size() >= n; }, limit);
}

void serve_page(testing_support::HttpServer& server, const std::string& path, std::string body) {
    server.handle("GET", path, [body = std::move(body)](const testing_support::HttpRequest&) {
        testing_support::HttpReply reply{200, body, "text/html; charset=utf-8", {}};
        reply.headers.emplace("Connection", "close");
        return reply;
    });
}

void close_unmatched(testing_support::HttpServer& server) {
    server.handle("GET", "/*", [](const testing_support::HttpRequest&) {
        testing_support::HttpReply reply{404, "", "text/plain", {}};
        reply.headers.emplace("Connection", "close");
        return reply;
    });
}

std::optional<shell::SchemeResource> test_pages(const std::string& path, const std::string& app_url) {
    return app::local_page_lookup(
        path, [](const std::string& key) { return app::embedded_page(key); }, app_url);
}

void LoadLog::add(const std::string& label, shell::PageLoad event, const std::string& url) {
    {
        // Scoped so the lock is released before notify_all and woken waiters can take it at once.
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(label, event, url);
    }
    m_cv.notify_all();
}

bool LoadLog::wait_finished(const std::string& label, const std::function<bool(const std::string&)>& match,
                            std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // The whole log is rescanned on every wakeup, so a load recorded before this call also
    // satisfies it; match runs while the lock is held.
    return m_cv.wait_for(lock, limit, [&] {
        for (const auto& [l, e, u] : m_events)
            if (l == label && e == shell::PageLoad::Finished && match(u)) return true;
        return false;
    });
}

bool LoadLog::has_finished(const std::string& label, const std::string& url) {
    std::lock_guard lock(m_mutex);
    for (const auto& [l, e, u] : m_events)
        if (l == label && e == shell::PageLoad::Finished && u == url) return true;
    return false;
}

bool LoadLog::loading(const std::string& label) {
    std::lock_guard lock(m_mutex);
    // Newest first: only the latest event for label counts, and Started means still loading; no
    // event means not loading.
    for (auto it = m_events.rbegin(); it != m_events.rend(); ++it)
        if (std::get<0>(*it) == label) return std::get<1>(*it) == shell::PageLoad::Started;
    return false;
}

std::vector<std::string> LoadLog::finished(const std::string& label) {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [l, e, u] : m_events)
        if (l == label && e == shell::PageLoad::Finished) out.push_back(u);
    return out;
}

std::vector<std::string> LoadLog::started(const std::string& label) {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [l, e, u] : m_events)
        if (l == label && e == shell::PageLoad::Started) out.push_back(u);
    return out;
}

void LoadLog::clear() {
    std::lock_guard lock(m_mutex);
    // Waiters are not woken here; the next add wakes them.
    m_events.clear();
}

void run_shell(const std::string& app_url, std::function<core::Expected<void>()> setup,
               std::function<void()> scenario) {
    if (!desktop()) return;
    shell::AppConfig config;
    // Unique on the shared bus, also across the child processes of a test.
    config.app_id = "ir.dorvenika.agent.e2e.p" + std::to_string(::getpid()) + ".run" + std::to_string(++s_runs);
    config.lookup = [app_url](const std::string& path) { return test_pages(path, app_url); };
    // Every access check and page call is refused.
    config.access = [](std::string_view, std::string_view, std::string_view) { return false; };
    config.dispatcher = [](shell::PageCallPtr) { return false; };
    // Declared outside setup so it can be joined after run returns.
    std::thread worker;
    config.setup = [&]() -> core::Expected<void> {
        // A failing setup returns before the worker exists, leaving it unjoinable.
        TRY(setup());
        worker = std::thread([&] {
            // A wait that gives up throws (see testing_support::Background):
            // a failure of the test, and the loop still ends.
            try {
                scenario();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            // Reached after a normal return, a failed ASSERT or a caught std::exception, so the
            // loop is ended in each of those cases.
            shell::quit();
        });
        return core::ok();
    };
    auto result = shell::run(std::move(config));
    // Joined before returning, because the worker refers to scenario and worker by reference.
    if (worker.joinable()) worker.join();
    // The streamed message, which dereferences the optional, is evaluated only when the
    // expectation fails.
    EXPECT_FALSE(result.start_error) << *result.start_error;
    EXPECT_FALSE(result.setup_error) << *result.setup_error;
}

core::Expected<std::string> eval(const std::string& label, const std::string& script, std::chrono::milliseconds limit) {
    // Shared so the callback can still hold the promise after a timed-out wait returns.
    auto answer = std::make_shared<std::promise<core::Expected<std::string>>>();
    auto future = answer->get_future();
    auto requested = shell::window_eval(label, script, [answer](core::Expected<std::string> result) {
        // A second answer throws future_error because the promise is already satisfied, and it is
        // ignored.
        try {
            answer->set_value(std::move(result));
        } catch (const std::future_error&) {
        }
    });
    if (!requested) return core::fail(requested.error());
    // After a timeout, a late answer still reaches the promise but nothing reads it.
    if (future.wait_for(limit) != std::future_status::ready) return core::fail("the page did not answer");
    return future.get();
}

}  // namespace window_e2e
