/*
 * Builds a throwaway desktop for end-to-end tests and runs test programs inside it. The desktop
 * has a private temporary directory with its own home and XDG directories, an Xvfb display, a
 * session D-Bus daemon and, optionally, openbox. E2eEnv::bring_up starts these parts in order, and
 * each step stores its display number or bus address in m_vars so that later spawns receive it
 * through environment(). spawn_with forks each child into its own process group, with stdout and
 * stderr piped back. Each E2eProcess runs a reader thread that splits stdout into lines and a
 * waiter thread that records the exit status; both share one mutex and condition variable, which
 * the wait functions sleep on.
 */
#include "support/e2e_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

// The process's own environment, copied by environment() as the base for every child.
extern char** environ;

namespace testing_support {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Dropped from the inherited environment in both environment() and export_to_this_process, so
// children cannot pick these up from the session that launched the tests.
const std::set<std::string>& removed_vars() {
    static const std::set<std::string> names = {"WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER",
                                                "DBUS_SESSION_BUS_PID"};
    return names;
}

// Reads errno, so it must be called before any other call can change it.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A name containing a slash is used as given; otherwise each entry of the child's PATH (not this
// process's) is tried in turn. An empty entry means the current directory, so "a::b" tries "a",
// "." and "b". Returns an empty string when no candidate is executable.
std::string find_program(const std::string& name, const std::map<std::string, std::string>& env) {
    if (name.find('/') != std::string::npos) return name;
    auto path = env.find("PATH");
    std::string dirs = path != env.end() ? path->second : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // Using <= rather than < also visits the empty entry after a trailing colon: "a:" tries "a"
    // and then ".".
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Reads from `fd` up to the first line feed, until `deadline`.
core::Expected<std::string> read_line(int fd, Clock::time_point deadline, const char* what) {
    std::string text;
    for (;;) {
        // The time left is recomputed on every pass, so EINTR retries and partial reads cannot
        // stretch the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return core::fail(std::string(what) + " did not start in time");
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return core::fail(errno_text("poll"));
        // A poll timeout loops back, and the next check of the time left then fails.
        if (r == 0) continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file means the child closed the descriptor, or exited, before writing a full
        // line.
        if (n <= 0) return core::fail(std::string(what) + " ended before it was ready");
        text.append(buf, size_t(n));
        auto nl = text.find('\n');
        // Any text after the first line feed is dropped.
        if (nl != std::string::npos) return text.substr(0, nl);
    }
}

}  // namespace

// ------------------------------------------------------------- E2eProcess

E2eProcess::~E2eProcess() {
    // stop kills the whole process group, which closes the pipes and lets waitpid return, so both
    // threads can finish and be joined.
    stop();
    if (m_reader.joinable()) m_reader.join();
    if (m_waiter.joinable()) m_waiter.join();
}

// The reader thread takes ownership of both descriptors and closes them. Both threads capture
// this, which is why the destructor joins them.
void E2eProcess::start_threads(int out_fd, int err_fd) {
    m_reader = std::thread([this, out_fd, err_fd] { reader(out_fd, err_fd); });
    m_waiter = std::thread([this] { waiter(); });
}

// The 100 ms poll timeout lets the loop notice that the process has ended even while the pipes
// stay silent. stdout is split into lines, and stderr is kept as raw text.
void E2eProcess::reader(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char buf[8192];
    while (open_count > 0) {
        int r = poll(fds, 2, 100);
        if (r < 0 && errno != EINTR) break;
        // Sampled before reading, so the loop breaks only if the process had already ended and a
        // whole 100 ms poll after that found nothing.
        bool gone;
        {
            std::lock_guard lock(m_mutex);
            gone = m_status.has_value();
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, so end of file (n == 0) is seen and the
            // descriptor is closed. poll ignores entries with fd -1.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(m_mutex);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            if (i == 1) {
                m_err.append(buf, size_t(n));
                continue;
            }
            m_partial.append(buf, size_t(n));
            size_t nl;
            // For example, m_partial "a\nb" yields the line "a" and keeps "b" for the next chunk.
            while ((nl = m_partial.find('\n')) != std::string::npos) {
                m_lines.push_back(m_partial.substr(0, nl));
                m_partial.erase(0, nl + 1);
            }
        }
        m_cv.notify_all();
        // A process that ended but left a grandchild holding its pipes open:
        // stop listening a moment after its end rather than forever.
        if (gone && r == 0) break;
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    std::lock_guard lock(m_mutex);
    // Trailing text without a line feed becomes the last line. m_output_closed is set only after
    // this, so a waiter that sees it also sees every line.
    if (!m_partial.empty()) m_lines.push_back(std::move(m_partial));
    m_partial.clear();
    m_output_closed = true;
    m_cv.notify_all();
}

// The status is stored as the exit code, as the negated signal number for a killed process
// (SIGKILL gives -9), or as -1 if waitpid itself failed.
void E2eProcess::waiter() {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(m_pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    std::lock_guard lock(m_mutex);
    if (r < 0)
        m_status = -1;
    else
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    m_cv.notify_all();
}

// The copy is made under the lock, so callers get a consistent snapshot.
std::vector<std::string> E2eProcess::stdout_lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::string E2eProcess::stderr_text() const {
    std::lock_guard lock(m_mutex);
    return m_err;
}

// `checked` persists across wakeups, so each line is tested once. Returns the first matching line,
// or nullopt when the output closes or the limit passes without one. match runs with the mutex
// held.
std::optional<std::string> E2eProcess::wait_for_line(const std::function<bool(const std::string&)>& match,
                                                     std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    size_t checked = 0;
    std::optional<std::string> found;
    m_cv.wait_for(lock, limit, [&] {
        for (; checked < m_lines.size(); ++checked) {
            if (match(m_lines[checked])) {
                found = m_lines[checked];
                return true;
            }
        }
        return m_output_closed;
    });
    return found;
}

// Matches any line that contains the text as a substring.
std::optional<std::string> E2eProcess::wait_for_line(std::string_view text, std::chrono::milliseconds limit) const {
    std::string needle(text);
    return wait_for_line([&needle](const std::string& line) { return line.find(needle) != std::string::npos; }, limit);
}

// Returns nullopt if the process does not exit within limit. Otherwise it also waits for the
// reader to finish, for at least kWaitLimit from now even if limit is used up, so stdout_lines
// called afterwards holds the full output. The status is returned even if the output never closes.
std::optional<int> E2eProcess::wait_exit(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    auto deadline = Clock::now() + limit;
    if (!m_cv.wait_until(lock, deadline, [&] { return m_status.has_value(); })) return std::nullopt;
    // Its last output may still be in the pipe; the reader gives up on it
    // shortly after the end when a child of the process holds the pipe, but
    // on a busy machine "shortly" can be many seconds.
    m_cv.wait_until(lock, std::max(deadline, Clock::now() + kWaitLimit), [&] { return m_output_closed; });
    return m_status;
}

bool E2eProcess::running() const {
    std::lock_guard lock(m_mutex);
    return !m_status.has_value();
}

// The child made itself leader of its own group, so killpg with its pid reaches the whole group.
// SIGTERM is sent first, then SIGKILL if it has not exited after grace. m_pid <= 0 means nothing
// was started.
void E2eProcess::stop(std::chrono::milliseconds grace) {
    if (m_pid <= 0) return;
    if (running()) {
        killpg(m_pid, SIGTERM);
        if (!wait_exit(grace)) {
            killpg(m_pid, SIGKILL);
            wait_exit(kWaitLimit);
        }
    }
    // Whatever is left of its group goes too.
    killpg(m_pid, SIGKILL);
}

// ----------------------------------------------------------------- E2eEnv

core::Expected<std::unique_ptr<E2eEnv>> E2eEnv::start(const E2eOptions& options) {
    // If bring_up fails, the partly built env is destroyed here, which stops the parts already
    // started and removes the directory.
    std::unique_ptr<E2eEnv> env(new E2eEnv());
    auto up = env->bring_up(options);
    if (!up) return core::fail(up.error());
    return env;
}

// Spawned programs are held weakly, so ones the caller already released are skipped. The desktop
// parts stop in reverse start order: openbox, then the bus, then Xvfb.
E2eEnv::~E2eEnv() {
    for (auto& weak : m_spawned)
        if (auto p = weak.lock()) p->stop();
    for (auto it = m_parts.rbegin(); it != m_parts.rend(); ++it) (*it)->stop();
    m_parts.clear();
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

// Links every D-Bus service file found under this process's XDG_DATA_DIRS, except org.a11y.*, into
// a private service directory, then writes a session bus config. The config listens in the runtime
// directory and allows any client to own any name, send anywhere and eavesdrop.
core::Expected<std::string> E2eEnv::write_bus_config() const {
    std::string services = m_dir + "/dbus-services";
    std::error_code ec;
    std::filesystem::create_directories(services, ec);
    std::string data_dirs = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "";
    if (data_dirs.empty()) data_dirs = "/usr/local/share:/usr/share";
    size_t start = 0;
    while (start <= data_dirs.size()) {
        size_t end = data_dirs.find(':', start);
        if (end == std::string::npos) end = data_dirs.size();
        std::filesystem::path dir = data_dirs.substr(start, end - start) + "/dbus-1/services";
        start = end + 1;
        for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            std::string name = it->path().filename().string();
            // rfind with position 0 works as a prefix test.
            if (name.rfind("org.a11y.", 0) == 0) continue;
            std::filesystem::path link = services + "/" + name;
            // The existence check makes earlier data directories win when two provide the same
            // service name.
            if (!std::filesystem::exists(link)) std::filesystem::create_symlink(it->path(), link, ec);
        }
        // An error from one directory, such as it not existing, is cleared so the next directory
        // is still scanned.
        ec.clear();
    }
    std::string config = m_dir + "/session-bus.conf";
    std::string text = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig>\n"
                       "  <type>session</type>\n"
                       "  <keep_umask/>\n"
                       "  <listen>unix:dir=" +
                       m_dir +
                       "/runtime</listen>\n"
                       "  <auth>EXTERNAL</auth>\n"
                       "  <servicedir>" +
                       m_home +
                       "/.local/share/dbus-1/services</servicedir>\n"
                       "  <servicedir>" +
                       services +
                       "</servicedir>\n"
                       "  <policy context=\"default\">\n"
                       "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                       "    <allow eavesdrop=\"true\"/>\n"
                       "    <allow own=\"*\"/>\n"
                       "  </policy>\n"
                       "</busconfig>\n";
    std::ofstream out(config);
    out << text;
    // The stream state covers a failure to open the file as well as a failure to write.
    if (!out) return core::fail("cannot write " + config);
    return config;
}

// mkdtemp replaces the XXXXXX in place, so tmpl becomes the real directory path. Each part is
// added to m_parts as soon as it is spawned, before it is known to be ready, so a failed start is
// still stopped by the destructor.
core::Expected<void> E2eEnv::bring_up(const E2eOptions& options) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelt-e2e-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return core::fail(errno_text("mkdtemp"));
    m_dir = tmpl;
    m_home = m_dir + "/home";
    std::error_code ec;
    for (const char* sub : {"/home/.config", "/home/.local/share", "/home/.cache", "/runtime"})
        std::filesystem::create_directories(m_dir + sub, ec);
    // Owner-only access, as the XDG base directory rules require for XDG_RUNTIME_DIR.
    chmod((m_dir + "/runtime").c_str(), 0700);

    m_vars = {
        {"HOME", m_home},
        {"XDG_RUNTIME_DIR", m_dir + "/runtime"},
        {"XDG_CONFIG_HOME", m_home + "/.config"},
        {"XDG_DATA_HOME", m_home + "/.local/share"},
        {"XDG_CACHE_HOME", m_home + "/.cache"},
        {"NO_AT_BRIDGE", "1"},
        {"GTK_A11Y", "none"},
        {"GDK_BACKEND", "x11"},
        {"GSETTINGS_BACKEND", "memory"},
    };

    // 1. The X server tells its display number on fd 3 once it accepts clients.
    // Without key repeat (-r): on a busy machine xdotool's release of a key
    // can come after the repeat delay, and the repeats, some of them after
    // the modifiers were let go, type into the page what no test sent.
    int fds[2];
    // O_CLOEXEC keeps both ends of the pipe out of other children. spawn_with keeps only the write
    // end open, as fd 3 in Xvfb.
    if (pipe2(fds, O_CLOEXEC) != 0) return core::fail(errno_text("pipe"));
    auto xvfb =
        spawn_with({"Xvfb", "-displayfd", "3", "-screen", "0", options.screen, "-nolisten", "tcp", "-noreset", "-r"},
                   environment(), "", fds[1]);
    // The parent's write end is closed at once, so read_line sees end of file if Xvfb exits
    // without writing.
    close(fds[1]);
    if (!xvfb) {
        close(fds[0]);
        return core::fail("Xvfb: " + xvfb.error());
    }
    m_parts.push_back(*xvfb);
    auto number = read_line(fds[0], Clock::now() + options.start_limit, "Xvfb");
    close(fds[0]);
    if (!number) return core::fail(number.error() + ": " + (*xvfb)->stderr_text());
    // A display number such as "1" becomes ":1".
    m_display = ":" + *number;
    m_vars["DISPLAY"] = m_display;

    // 2. The session bus prints its address on fd 3. It can start the
    // system's session services, except the accessibility bus: nothing here
    // reads the screen, and starting it costs every GTK and WebKit process
    // about a second.
    auto config = write_bus_config();
    if (!config) return core::fail(config.error());
    if (pipe2(fds, O_CLOEXEC) != 0) return core::fail(errno_text("pipe"));
    auto bus = spawn_with({"dbus-daemon", "--config-file=" + *config, "--nofork", "--nopidfile", "--print-address=3"},
                          environment(), "", fds[1]);
    close(fds[1]);
    if (!bus) {
        close(fds[0]);
        return core::fail("dbus-daemon: " + bus.error());
    }
    m_parts.push_back(*bus);
    auto address = read_line(fds[0], Clock::now() + options.start_limit, "dbus-daemon");
    close(fds[0]);
    if (!address) return core::fail(address.error() + ": " + (*bus)->stderr_text());
    m_bus_address = *address;
    m_vars["DBUS_SESSION_BUS_ADDRESS"] = m_bus_address;

    // 3. The window manager runs its start-up command once it manages the screen.
    if (options.window_manager) {
        std::string ready = m_dir + "/wm-ready";
        // openbox runs the touch command once it manages the screen, and the file's existence is
        // then polled.
        auto wm = spawn_with({"openbox", "--sm-disable", "--startup", "touch " + ready}, environment(), "", -1);
        if (!wm) return core::fail("openbox: " + wm.error());
        m_parts.push_back(*wm);
        auto wm_process = *wm;
        bool up =
            wait_for([&] { return access(ready.c_str(), F_OK) == 0 || !wm_process->running(); }, options.start_limit);
        // The file is checked again because wait_for also ends when openbox exits, and it may have
        // exited without creating the file.
        if (!up || access(ready.c_str(), F_OK) != 0)
            return core::fail("openbox did not start in time: " + wm_process->stderr_text());
    }
    return {};
}

// Builds the inherited environment minus removed_vars, with m_vars overriding it. Entries without
// '=' are skipped.
std::map<std::string, std::string> E2eEnv::environment() const {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(entry.substr(0, eq));
        if (removed_vars().count(name)) continue;
        env[name] = std::string(entry.substr(eq + 1));
    }
    for (const auto& [k, v] : m_vars) env[k] = v;
    return env;
}

std::vector<pid_t> E2eEnv::desktop_pids() const {
    std::vector<pid_t> pids;
    // Pids are listed in start order: Xvfb, dbus-daemon, then openbox if it was started.
    for (const auto& p : m_parts) pids.push_back(p->pid());
    return pids;
}

// Affects only later spawns and export_to_this_process; processes already running keep their
// environment.
void E2eEnv::set_env(const std::string& name, const std::string& value) { m_vars[name] = value; }

// Changes this process's own environment: the removed variables are unset and every m_vars entry
// is overwritten.
void E2eEnv::export_to_this_process() const {
    for (const auto& name : removed_vars()) unsetenv(name.c_str());
    for (const auto& [k, v] : m_vars) setenv(k.c_str(), v.c_str(), 1);
}

core::Expected<std::shared_ptr<E2eProcess>> E2eEnv::spawn(const std::vector<std::string>& argv,
                                                          const SpawnOptions& options) {
    auto env = environment();
    // Per-call variables override both the inherited ones and m_vars.
    for (const auto& [k, v] : options.env) env[k] = v;
    auto p = spawn_with(argv, env, options.cwd, -1);
    // Held weakly, so the env's destructor stops the program if it is still alive.
    if (p) m_spawned.push_back(*p);
    return p;
}

// If spawning fails, err holds the reason and status stays empty. If the program does not exit
// within limit, it is stopped and status stays empty. The output is collected in every case.
RunOutcome E2eEnv::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                       const SpawnOptions& options) {
    RunOutcome outcome;
    auto p = spawn(argv, options);
    if (!p) {
        outcome.err = p.error();
        return outcome;
    }
    outcome.status = (*p)->wait_exit(limit);
    if (!outcome.status) (*p)->stop();
    outcome.out = (*p)->stdout_lines();
    outcome.err = (*p)->stderr_text();
    return outcome;
}

core::Expected<std::shared_ptr<E2eProcess>> E2eEnv::spawn_with(const std::vector<std::string>& argv,
                                                               const std::map<std::string, std::string>& env,
                                                               const std::string& cwd, int fd3) {
    if (argv.empty()) return core::fail("nothing to start");
    std::string program = find_program(argv[0], env);
    if (program.empty()) return core::fail(argv[0] + " was not found in PATH");

    // Everything the child needs is made before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return core::fail(errno_text("pipe"));
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return core::fail(errno_text("pipe"));
    }
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The parent's pid is recorded before fork. After PR_SET_PDEATHSIG the child compares it with
    // getppid, so a parent that died between fork and prctl does not leave the child running.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {out[0], out[1], err[0], err[1], null_fd}) close(fd);
        return core::fail(errno_text("fork"));
    }
    if (pid == 0) {
        // setpgid is called in both child and parent, so the group exists whichever one runs
        // first; stop's killpg relies on this.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        // Clears the signal mask inherited from the forking thread, so the new program does not
        // start with signals blocked.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // dup2 leaves the new descriptor without close-on-exec, so 0, 1 and 2 survive execve while
        // the original pipe ends close.
        dup2(null_fd, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (fd3 >= 0) {
            // When the descriptor is already 3, dup2 would do nothing and leave close-on-exec set,
            // so the flag is cleared with fcntl instead.
            if (fd3 == 3)
                fcntl(3, F_SETFD, 0);
            else
                dup2(fd3, 3);
        }
        int first_closed = fd3 >= 0 ? 4 : 3;
        // If close_range fails, descriptors up to 1024 are closed one by one.
        if (close_range(unsigned(first_closed), ~0U, 0) != 0)
            for (int fd = first_closed; fd < 1024; ++fd) close(fd);
        // A failed chdir or exec shows up to the parent as exit status 127.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        execve(program.c_str(), argp.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);
    close(out[1]);
    close(err[1]);
    close(null_fd);
    std::shared_ptr<E2eProcess> p(new E2eProcess());
    p->m_name = argv[0];
    p->m_pid = pid;
    p->start_threads(out[0], err[0]);
    return p;
}

// Starts the desktop at most once per test binary. After a failed start, every later call returns
// null and records a failure in the calling test.
E2eEnv* shared_e2e_env() {
    static std::unique_ptr<E2eEnv> env;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        auto started = E2eEnv::start();
        if (started)
            env = std::move(started).value();
        else
            failure = started.error();
    }
    if (!env) ADD_FAILURE() << "the end-to-end desktop could not start: " << failure;
    return env.get();
}

// Reruns xdotool search until it exits 0 with some output. Each attempt gets the whole limit, and
// so does the loop as a whole. why receives stderr from the last attempt, and an empty list means
// no window was found in time.
std::vector<std::string> E2eEnv::find_windows(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                              std::string* why) {
    std::vector<std::string> argv = {"xdotool", "search"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOutcome found;
    bool seen = wait_for(
        [&] {
            found = run(argv, limit);
            return found.status == 0 && !found.out.empty();
        },
        limit);
    if (why) *why = found.err;
    return seen ? found.out : std::vector<std::string>{};
}

}  // namespace testing_support
