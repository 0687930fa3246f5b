#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <pthread.h>

#include <fmt/format.h>

#include "app/command_list.h"
#include "app/config.h"
#include "app/grant.h"
#include "app/pages.h"
#include "app/path_probe.h"
#include "app/setup.h"
#include "app/watchdog.h"
#include "bridge/approvals.h"
#include "bridge/running.h"
#include "bridge/status.h"
#include "browser/driver.h"
#include "browser/leftovers.h"
#include "browser/processes.h"
#include "core/call_cgroup.h"
#include "core/group_guard.h"
#include "core/text.h"
#include "core/threads.h"
#include "mention/registry.h"
#include "notify/display.h"
#include "notify/watch.h"
#include "shell/main_thread.h"
#include "tools/memory.h"

namespace app {

namespace {

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

constexpr size_t CONTEXT_STACK = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<core::Expected<AppContext>> result;
};

// The context is built on a thread with a large stack of its own, joined
// before the shell starts.
AppContext build_context_on_own_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_STACK);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            core::SignalStack signal_stack;
            pthread_setname_np(pthread_self(), "gen-config");
            static_cast<ContextJob*>(arg)->result.emplace(build_context());
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", core::os_error(rc)));
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        std::fprintf(stderr, "the generated configuration failed during creation: %s\n",
                     job.result ? job.result->error().c_str() : "no result");
        std::exit(101);
    }
    return std::move(*job.result).value();
}

// What programs killed outright left: their browsers' folders (and the
// browsers still running there), then their guard's groups, which those
// browsers kept from being empty. Done before the window opens, so that it
// is done whenever the window is there; with nothing left, it costs three
// folder listings.
void remove_leftovers() {
    browser::browser_remove_leftovers();
    core::remove_left_call_cgroups(core::GUARD_GROUP_PREFIX);
}

}  // namespace

void register_states(const States& s) {
    s.approvals.set(std::make_shared<bridge::Approvals>());
    s.status.set(std::make_shared<bridge::Status>());
    s.watchers.set(std::make_shared<notify::Watchers>());
    s.notify_display.set(std::make_shared<notify::DbusDisplay>());
    s.watchdog.set(std::make_shared<Watchdog>());
    mention::MentionsOptions mentions;
    mentions.data_folder = app_data_folder;
    s.mentions.set(std::make_shared<mention::Mentions>(std::move(mentions)));
    s.running.set(std::make_shared<bridge::RunningChats>());
    s.memory_locks.set(std::make_shared<tools::MemoryLocks>());
    s.browser_processes.set(std::make_shared<browser::BrowserProcesses>());
    s.browser_sessions.set(
        std::make_shared<browser::BrowserSessions>(browser::production_driver_env(s.browser_processes)));
}

void focus_main_window() { shell::window_bring_forward("main"); }

void on_exit(const States& states) {
    // Every long-lived task wakes from its sleep and ends.
    std::stop_source(states.tasks).request_stop();
    if (auto watchers = states.watchers.get()) watchers->stop_all();
    if (auto mentions = states.mentions.get()) mention::mention_close_all(*mentions);
    // The sessions end their browsers now; the kill below takes what the
    // registry still lists (those of calls still running).
    states.browser_sessions.reset();
    if (auto processes = states.browser_processes.get()) browser::browser_shutdown_all(*processes);
    core::end_group_guard();
}

int run() {
    try {
        adopt_login_path();
    } catch (const std::system_error& e) {
        fatal(e.what());
    }

    // Before any window or call: the guard's helper is forked while the
    // program is small and holds few files.
    core::start_group_guard();
    // Both outlive the shell: its dispatcher and hooks refer to them.
    static States states;
    static commands::Table table;
    register_states(states);
    register_all_commands(table, states);
    AppContext context = build_context_on_own_thread();

    shell::AppConfig config;
    config.app_id = std::string(APP_ID);
    config.on_second_instance = [](std::vector<std::string>, std::string) { focus_main_window(); };
    config.lookup = [](const std::string& path) { return local_page_lookup(path); };
    config.access = make_access_check(std::move(context.grant));
    config.dispatcher = [](shell::PageCallPtr call) { return table.dispatch(std::move(call)); };
    config.setup = [] {
        remove_leftovers();
        return setup_app(states);
    };
    config.on_exit = [] { on_exit(states); };
    config.icon_pngs = std::move(context.window_icons);
    config.window_class = std::string(PROGRAM_NAME);

    shell::RunResult result = shell::run(std::move(config));
    if (result.setup_error)
        fatal(fmt::format("Failed to setup app: error encountered during setup hook: {}", *result.setup_error));
    if (result.start_error) fatal(fmt::format("error while running Quelt Agent: {}", *result.start_error));
    return result.status;
}

}  // namespace app
