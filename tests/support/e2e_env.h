#pragma once
// The end-to-end runner: a private desktop for tests that need real
// windows.
//
// E2eEnv::start() brings up, each bounded by a deadline:
//   1. Xvfb on a free display (-displayfd), no TCP, no key repeat;
//   2. a private D-Bus session bus (dbus-daemon) that can start the
//      system's session services (keyring, notification daemon, ...) and
//      those a test puts in $HOME/.local/share/dbus-1/services, but not the
//      accessibility bus, which would cost every GTK/WebKit start a second;
//   3. openbox as window manager (minimizing and focusing need one), unless
//      E2eOptions::window_manager is false;
// and a private folder that becomes HOME and holds XDG_RUNTIME_DIR,
// XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME, so nothing a test runs
// touches the real user's files. NO_AT_BRIDGE=1 keeps the accessibility bus
// away; GSETTINGS_BACKEND=memory keeps dconf out.
//
// Processes started through spawn()/run() get that environment, their own
// process group and output pipes. Every process the runner started is ended
// (SIGTERM to its group, SIGKILL after a grace period) when its E2eProcess
// or the E2eEnv goes away, and the private folder is removed. Children are
// also tied to the thread that started them (PR_SET_PDEATHSIG): start them
// from the test's own thread, not from a short-lived worker.
//
// Typical use in a test program:
//
//   TEST(Something, Works) {
//       testing_support::E2eEnv* env = testing_support::shared_e2e_env();
//       ASSERT_NE(env, nullptr);
//       auto app = env->spawn({QUELT_BINARY_DIR "/quelt-agent-loopback"});
//       ASSERT_TRUE(app) << app.error();
//       auto line = (*app)->wait_for_line("ready", testing_support::kWaitLimit);
//       ASSERT_TRUE(line);
//       ...
//   }  // the app is killed here if still running
//
// A test that runs GTK in its own process calls export_to_this_process()
// before the first GTK call.
//
// THREAD-SAFETY: E2eProcess members may be called from any thread. E2eEnv
// is meant for the test's own thread.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/expected.h"
#include "support/wait.h"

namespace testing_support {

class E2eProcess {
public:
    ~E2eProcess();
    E2eProcess(const E2eProcess&) = delete;
    E2eProcess& operator=(const E2eProcess&) = delete;

    pid_t pid() const { return m_pid; }
    const std::string& name() const { return m_name; }

    // Output so far: standard output split into lines (without "\n"),
    // standard error as one text.
    std::vector<std::string> stdout_lines() const;
    std::string stderr_text() const;

    // Waits until a line of standard output satisfies `match` (lines seen
    // before the call count too) and returns the first such line; nullopt
    // when `limit` passes or the output ends first.
    std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds limit) const;
    // Same, for a line containing `text`.
    std::optional<std::string> wait_for_line(std::string_view text, std::chrono::milliseconds limit) const;

    // Waits for the process to end and its output to be read. Its exit
    // status, or -N when killed by signal N; nullopt when still running
    // after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) const;
    bool running() const;

    // Ends the process group: SIGTERM, then SIGKILL after `grace`. Waits
    // for the process to be reaped. Harmless when it already ended.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

private:
    friend class E2eEnv;
    E2eProcess() = default;
    void start_threads(int out_fd, int err_fd);
    void reader(int out_fd, int err_fd);
    void waiter();

    std::string m_name;
    pid_t m_pid = -1;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<std::string> m_lines;
    std::string m_partial;
    std::string m_err;
    bool m_output_closed = false;
    std::optional<int> m_status;
    std::thread m_reader;
    std::thread m_waiter;
};

struct E2eOptions {
    // Time allowed for each of Xvfb, the bus and the window manager to come
    // up; only bounds a failure (on a machine kept busy by builds, browsers
    // and other X servers, Xvfb took more than 20 s).
    std::chrono::milliseconds start_limit = kWaitLimit;
    bool window_manager = true;
    std::string screen = "1280x1024x24";
};

struct SpawnOptions {
    std::string cwd;                         // empty: the current folder
    std::map<std::string, std::string> env;  // on top of the runner's environment
};

struct RunOutcome {
    std::optional<int> status;  // nullopt: it was killed at the time limit
    std::vector<std::string> out;
    std::string err;
};

class E2eEnv {
public:
    // Starts the desktop. Errors say which part failed and why (with the
    // part's standard error when it has any).
    static core::Expected<std::unique_ptr<E2eEnv>> start(const E2eOptions& options = {});
    ~E2eEnv();
    E2eEnv(const E2eEnv&) = delete;
    E2eEnv& operator=(const E2eEnv&) = delete;

    const std::string& display() const { return m_display; }          // ":N"
    const std::string& bus_address() const { return m_bus_address; }  // DBUS_SESSION_BUS_ADDRESS
    const std::string& home() const { return m_home; }                // private HOME
    // Process ids of Xvfb, the bus and the window manager.
    std::vector<pid_t> desktop_pids() const;

    // The environment children get: this process's own, with the runner's
    // variables on top (and WAYLAND_DISPLAY, XAUTHORITY, SESSION_MANAGER
    // removed).
    std::map<std::string, std::string> environment() const;
    // Sets a variable for every child started from now on.
    void set_env(const std::string& name, const std::string& value);
    // Puts the runner's variables into this process's own environment
    // (before anything in this process touches GTK or D-Bus).
    void export_to_this_process() const;

    // Starts `argv` (argv[0] looked up in PATH). The process is ended when
    // the returned object or this runner goes away, whichever comes first.
    core::Expected<std::shared_ptr<E2eProcess>> spawn(const std::vector<std::string>& argv,
                                                      const SpawnOptions& options = {});
    // Starts `argv` and waits for its end; after `limit` it is killed.
    RunOutcome run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                   const SpawnOptions& options = {});
    // The windows `xdotool search <args>` finds, searched again until it
    // finds one or `limit` passes (then empty, with the last error in
    // `why`): a search walks every window, and one that goes away meanwhile
    // ends it with BadWindow.
    std::vector<std::string> find_windows(const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit = kWaitLimit, std::string* why = nullptr);

private:
    E2eEnv() = default;
    core::Expected<void> bring_up(const E2eOptions& options);
    core::Expected<std::string> write_bus_config() const;
    core::Expected<std::shared_ptr<E2eProcess>> spawn_with(const std::vector<std::string>& argv,
                                                           const std::map<std::string, std::string>& env,
                                                           const std::string& cwd, int fd3);

    std::string m_dir;
    std::string m_home;
    std::string m_display;
    std::string m_bus_address;
    std::map<std::string, std::string> m_vars;
    // Desktop parts, ended last (in reverse order).
    std::vector<std::shared_ptr<E2eProcess>> m_parts;
    // Everything spawned for the tests, ended first.
    std::vector<std::weak_ptr<E2eProcess>> m_spawned;
};

// One runner per test program, started on first use and ended at exit.
// nullptr (with a test failure recorded) when it cannot start.
E2eEnv* shared_e2e_env();

}  // namespace testing_support
