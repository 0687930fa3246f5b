#include "core/group_guard.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/call_cgroup.h"
#include "core/system_path.h"

extern char** environ;

namespace core {

namespace {

// One message each way, on SOCK_SEQPACKET sockets. On the control socket the
// program sends SPAWN with the call's socket, the request (a memfd), the
// output descriptors it has and the extra ones (their count above the
// flags); on a call's socket the program sends KILL and
// the helper answers FORKED (pid), then STARTED (pid) or FAILED (errno),
// later ENDED (status). The program knows the pid before the started
// program runs, so that it can take it over if that kills the helper.
enum Kind : int32_t { SPAWN = 1, KILL = 2, STARTED = 3, FAILED = 4, ENDED = 5, FORKED = 6 };
enum : int32_t { HAS_OUT = 1, HAS_ERR = 2, EXTRA_SHIFT = 8 };

struct Message {
    int32_t kind = 0;
    int32_t value = 0;
};

// More calls than this at once are refused (the runner has a handful).
constexpr int MAX_CALLS = 1024;
// Descriptors a started program gets as 3, 4, ... beside the standard ones.
constexpr int MAX_EXTRA_FDS = 4;
constexpr int MAX_FDS = 4 + MAX_EXTRA_FDS;  // call socket, request, output, error, extras

// Signals this program ignores or handles: the default again in what the
// helper starts.
constexpr int DEFAULT_SIGNALS[] = {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD};

// ---- the helper ---------------------------------------------------------
// Only async-signal-safe calls from here on: the program may have had other
// threads at the fork, and their locks are gone. No allocation; what the
// helper needs lives in static storage or in its children's own mappings.

void send_message(int fd, Kind kind, int32_t value) {
    Message m{kind, value};
    (void)::send(fd, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The decimal digits of `text` (up to the NUL or `stop`) as a pid; 0 when
// there are none or something else comes first.
pid_t parse_pid(const char* text, char stop) {
    pid_t n = 0;
    if (*text == stop) return 0;
    for (; *text != stop; ++text) {
        if (*text < '0' || *text > '9' || n > (INT_MAX - 9) / 10) return 0;
        n = n * 10 + (*text - '0');
    }
    return n;
}

// The parent of `pid` by /proc/PID/stat ("pid (comm) state ppid ..."), 0
// when it cannot be read; `state` gets the state letter.
pid_t parent_of(const char* pid_text, char* state = nullptr) {
    char path[64] = "/proc/";
    size_t len = std::strlen(pid_text);
    if (len > 20) return 0;
    std::memcpy(path + 6, pid_text, len);
    std::memcpy(path + 6 + len, "/stat", 6);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char stat[1024];
    ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) return 0;
    stat[n] = '\0';
    // The command name may hold anything, ')' too: the last one ends it.
    const char* close = std::strrchr(stat, ')');
    if (!close || close + 4 >= stat + n) return 0;
    if (state) *state = close[2];
    return parse_pid(close + 4, ' ');
}

// Calls `visit(pid, state)` for every child of this process. The system
// offers no list of a process's children here, so /proc is scanned for
// them. A child stays ours until we reap it, so its pid cannot have been
// handed to anyone else in between. Async-signal-safe when `visit` is.
template <class Visit>
void for_each_child(Visit visit) {
    alignas(dirent64) static char entries[16384];
    pid_t self = ::getpid();
    int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    for (;;) {
        long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            auto* entry = reinterpret_cast<dirent64*>(entries + at);
            at += entry->d_reclen;
            pid_t pid = parse_pid(entry->d_name, '\0');
            char state = 0;
            if (pid > 0 && parent_of(entry->d_name, &state) == self) visit(pid, state);
        }
    }
    ::close(dir);
}

// SIGKILL to every child of the helper (children from its own starts, and
// the orphans it adopted as subreaper).
void kill_children() {
    for_each_child([](pid_t pid, char) { ::kill(pid, SIGKILL); });
}

// Where no control group is offered, what a guard starts is marked, and
// so is all it starts in turn: its hard
// limit on real-time CPU time is below this program's. Nobody can raise a
// hard limit without privilege, so the mark stays on what left the guard's
// group or session, and what a killed guard left behind (this program is
// its subreaper) is told from what this program started otherwise (the
// desktop's launches, the web views' processes). The limit is unreachable
// all the same: one microsecond less than unlimited.
constexpr auto MARK_LIMIT = RLIMIT_RTTIME;

void mark_this_process() {
    rlimit limit{};
    if (::getrlimit(MARK_LIMIT, &limit) != 0 || limit.rlim_max == 0) return;
    limit.rlim_max -= 1;  // RLIM_INFINITY is the largest value
    if (limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(MARK_LIMIT, &limit);
}

// Against this program's own limit as it was before any call ran: a call
// may lower the program's limit too, and must not hide the mark by that.
bool marked(pid_t pid, rlim_t unmarked) {
    rlimit theirs{};
    return ::prlimit(pid, MARK_LIMIT, nullptr, &theirs) == 0 && theirs.rlim_max < unmarked;
}

// The folder of the calls' control group, or -1 where there is none and
// what the helper starts is marked instead; its path, to remove it once
// the program is gone.
int g_cgroup = -1;
char g_cgroup_path[PATH_MAX];

// Whether the helper has children left, without waiting.
bool has_children() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

bool cgroup_populated(int events) {
    char text[256];
    ssize_t n;
    while ((n = ::pread(events, text, sizeof text - 1, 0)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return false;
    text[n] = '\0';
    return std::strstr(text, "populated 1") != nullptr;
}

// Kills the calls' group and reaps what dies of it, until nothing lives in
// it: also what the program adopted from a helper a call killed, so that
// the group can be removed.
void end_cgroup(int signals) {
    int kill = ::openat(g_cgroup, "cgroup.kill", O_WRONLY | O_CLOEXEC);
    int events = ::openat(g_cgroup, "cgroup.events", O_RDONLY | O_CLOEXEC);
    if (kill < 0 || events < 0 || ::write(kill, "1", 1) != 1) {
        if (kill >= 0) ::close(kill);
        if (events >= 0) ::close(events);
        return;
    }
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGCHLD);
    const timespec now{0, 0};
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!cgroup_populated(events)) break;
        pollfd polled[2] = {{events, POLLPRI, 0}, {signals, POLLIN, 0}};
        // The timeout only covers a change that came before the poll.
        (void)::poll(polled, signals >= 0 ? 2 : 1, 50);
        while (::sigtimedwait(&taken, nullptr, &now) > 0) {
        }
        // Whatever entered the group since dies too.
        (void)::write(kill, "1", 1);
    }
    ::close(kill);
    ::close(events);
}

struct Call {
    pid_t pid;
    int fd;  // this call's socket; -1 once the program let go of it
};

Call g_calls[MAX_CALLS];
int g_call_count = 0;

// The program is gone or asks the helper to end: no descendant survives.
// Killed level by level: a process whose parent dies becomes the helper's
// child and is found by the next scan.
[[noreturn]] void end_all(int signals, bool program_gone) {
    for (int i = 0; i < g_call_count; ++i) ::kill(-g_calls[i].pid, SIGKILL);
    if (g_cgroup >= 0) {
        end_cgroup(signals);
        // A new helper of a live program uses the same group.
        if (program_gone) ::rmdir(g_cgroup_path);
    }
    // What is left moved out of the group, or nothing was in one: the
    // children are found one by one.
    while (has_children()) {
        kill_children();
        pid_t got;
        while ((got = ::waitpid(-1, nullptr, 0)) < 0 && errno == EINTR) {
        }
        if (got < 0) break;  // no child left
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    ::_exit(0);
}

void reap() {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        for (int i = 0; i < g_call_count; ++i) {
            if (g_calls[i].pid != pid) continue;
            if (g_calls[i].fd >= 0) {
                send_message(g_calls[i].fd, ENDED, status);
                ::close(g_calls[i].fd);
            }
            g_calls[i] = g_calls[--g_call_count];
            break;
        }
        // Anything else is an adopted orphan, or a started program that
        // failed to run and was already reaped.
    }
}

uint32_t read_u32(const char*& at, const char* end, bool& ok) {
    uint32_t n = 0;
    if (end - at < 4) {
        ok = false;
        return 0;
    }
    std::memcpy(&n, at, 4);
    at += 4;
    return n;
}

// A string of the request: its length, its bytes and a NUL.
char* read_string(const char*& at, const char* end, bool& ok) {
    uint32_t len = read_u32(at, end, ok);
    if (!ok || static_cast<size_t>(end - at) < static_cast<size_t>(len) + 1) {
        ok = false;
        return nullptr;
    }
    char* s = const_cast<char*>(at);
    at += len + 1;
    return s;
}

// posix_spawnp's search of PATH (from the environment the program runs
// with): the first directory whose file can be run; EACCES when one was
// found but could not be run, else ENOENT.
int exec_search(const char* file, char* const argv[], char* const envp[]) {
    if (*file == '\0') return ENOENT;
    if (std::strchr(file, '/')) {
        ::execve(file, argv, envp);
        return errno;
    }
    size_t file_len = ::strnlen(file, NAME_MAX + 1);
    if (file_len > NAME_MAX) return ENAMETOOLONG;
    const char* path = "/bin:/usr/bin";  // the C library's, when PATH is unset
    for (char* const* e = envp; *e; ++e)
        if (std::strncmp(*e, "PATH=", 5) == 0) {
            path = *e + 5;
            break;
        }
    char buffer[PATH_MAX + NAME_MAX + 2];
    bool denied = false;
    for (const char* dir = path;;) {
        const char* end = ::strchrnul(dir, ':');
        size_t dir_len = static_cast<size_t>(end - dir);
        if (dir_len + file_len + 2 <= sizeof buffer) {
            // An empty entry is the working folder.
            size_t at = 0;
            if (dir_len > 0) {
                std::memcpy(buffer, dir, dir_len);
                buffer[dir_len] = '/';
                at = dir_len + 1;
            }
            std::memcpy(buffer + at, file, file_len + 1);
            ::execve(buffer, argv, envp);
            switch (errno) {
                case EACCES: denied = true; break;
                case ENOENT:
                case ENOTDIR:
                case ESTALE:
                case ENODEV:
                case ETIMEDOUT: break;
                default: return errno;
            }
        }
        if (*end == '\0') break;
        dir = end + 1;
    }
    return denied ? EACCES : ENOENT;
}

[[noreturn]] void fail_start(int report, int error) {
    (void)::write(report, &error, sizeof error);
    ::_exit(127);
}

// The started program's side of the fork: sets itself up as the request
// says and runs it; on failure writes its errno to `report`.
[[noreturn]] void run_request(int request, int out, int err, const int* extra, int extra_count, int report) {
    // Into the calls' group before anything of the program runs.
    if (g_cgroup >= 0) {
        int procs = ::openat(g_cgroup, "cgroup.procs", O_WRONLY | O_CLOEXEC);
        if (procs < 0) fail_start(report, errno);
        if (::write(procs, "0", 1) != 1) fail_start(report, errno);
        ::close(procs);
    }
    ::setpgid(0, 0);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig : DEFAULT_SIGNALS) ::sigaction(sig, &defaults, nullptr);

    struct stat st {};
    if (::fstat(request, &st) != 0) fail_start(report, errno);
    size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, request, 0);
    if (map == MAP_FAILED) fail_start(report, errno);
    const char* at = static_cast<const char*>(map);
    const char* end = at + size;
    bool ok = true;
    uint32_t argc = read_u32(at, end, ok);
    uint32_t envc = read_u32(at, end, ok);
    if (!ok || argc > size || envc > size) fail_start(report, EINVAL);
    void* table =
        ::mmap(nullptr, (argc + envc + 2) * sizeof(char*), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (table == MAP_FAILED) fail_start(report, errno);
    char** argv = static_cast<char**>(table);
    char** envp = argv + argc + 1;
    char* cwd = read_string(at, end, ok);
    for (uint32_t i = 0; i < argc; ++i) argv[i] = read_string(at, end, ok);
    for (uint32_t i = 0; i < envc; ++i) envp[i] = read_string(at, end, ok);
    if (!ok || argc == 0) fail_start(report, EINVAL);
    argv[argc] = nullptr;
    envp[envc] = nullptr;

    // The order of posix_spawn's file actions: folder, then standard input,
    // output and error.
    if (*cwd && ::chdir(cwd) != 0) fail_start(report, errno);
    int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0) fail_start(report, errno);
    if (::dup2(null_in, 0) < 0) fail_start(report, errno);
    for (auto [from, to] : {std::pair{out, 1}, std::pair{err, 2}}) {
        int fd = from >= 0 ? from : ::open("/dev/null", O_WRONLY);
        if (fd < 0 || ::dup2(fd, to) < 0) fail_start(report, errno);
    }
    // Each extra descriptor is first lifted above every place they go to,
    // so that placing one never closes another. The copies close at exec.
    const int first_free = 3 + extra_count;
    int lifted[MAX_EXTRA_FDS];
    for (int i = 0; i < extra_count; ++i)
        if ((lifted[i] = ::fcntl(extra[i], F_DUPFD_CLOEXEC, first_free)) < 0) fail_start(report, errno);
    for (int i = 0; i < extra_count; ++i)
        if (::dup2(lifted[i], 3 + i) < 0) fail_start(report, errno);
    // Nothing of the helper's or the program's stays open in it.
    ::close_range(static_cast<unsigned>(first_free), ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    fail_start(report, exec_search(argv[0], argv, envp));
}

// One SPAWN request from the control socket. False when the program is gone.
bool take_request(int control) {
    Message m;
    iovec iov{&m, sizeof m};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * MAX_FDS)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    ssize_t n = ::recvmsg(control, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;

    int fds[MAX_FDS];
    int count = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t got = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < got; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (count < MAX_FDS)
                fds[count++] = fd;
            else
                ::close(fd);
        }
    }
    auto close_all = [&] {
        for (int i = 0; i < count; ++i) ::close(fds[i]);
    };
    const int extra_count = m.value >> EXTRA_SHIFT;
    const int standard = 2 + ((m.value & HAS_OUT) ? 1 : 0) + ((m.value & HAS_ERR) ? 1 : 0);
    int expected = standard + extra_count;
    // Anything malformed is dropped; the program sees its call socket close.
    if (n != sizeof m || m.kind != SPAWN || (msg.msg_flags & MSG_CTRUNC) || extra_count < 0 ||
        extra_count > MAX_EXTRA_FDS || count != expected) {
        close_all();
        return true;
    }
    int link = fds[0], request = fds[1];
    int out = (m.value & HAS_OUT) ? fds[2] : -1;
    int err = (m.value & HAS_ERR) ? fds[standard - 1] : -1;
    const int* extra = fds + standard;
    auto refuse = [&](int error) {
        send_message(link, FAILED, error);
        close_all();
        return true;
    };
    if (g_call_count == MAX_CALLS) return refuse(EAGAIN);
    int report[2], go[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return refuse(errno);
    if (::pipe2(go, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return refuse(errno);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        // Not before the program has its pid; a helper that died first
        // leaves nothing running.
        char byte;
        ssize_t got;
        while ((got = ::read(go[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        if (got != 1) ::_exit(127);
        run_request(request, out, err, extra, extra_count, report[1]);
    }
    int fork_error = errno;
    ::close(go[0]);
    ::close(report[1]);
    if (pid > 0) {
        send_message(link, FORKED, pid);
        (void)::write(go[1], "", 1);
    }
    ::close(go[1]);
    for (int i = 1; i < count; ++i) ::close(fds[i]);  // all but the call's socket
    if (pid < 0) {
        ::close(report[0]);
        send_message(link, FAILED, fork_error);
        ::close(link);
        return true;
    }
    // The report closes at the exec, or carries the errno of a failed start.
    int error = 0;
    ssize_t got;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == sizeof error) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        send_message(link, FAILED, error);
        ::close(link);
        return true;
    }
    g_calls[g_call_count++] = {pid, link};
    send_message(link, STARTED, pid);
    return true;
}

// A message on a call's socket: a kill, or the program letting go.
void take_call_message(Call& call) {
    Message m;
    ssize_t n = ::recv(call.fd, &m, sizeof m, MSG_DONTWAIT);
    if (n == sizeof m && m.kind == KILL) {
        // Not reaped yet (its entry would be gone): the group is still its.
        ::kill(-call.pid, SIGKILL);
    } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        ::kill(call.pid, SIGKILL);
        ::close(call.fd);
        call.fd = -1;
    }
}

// `fd`: the control socket; `cgroup`: the calls' group folder, or -1.
[[noreturn]] void helper_main(int fd, int cgroup) {
    // Above every place they go to, so that placing one never closes the other.
    int keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    int keep_cgroup = cgroup >= 0 ? ::fcntl(cgroup, F_DUPFD_CLOEXEC, 10) : -1;
    if (keep < 0 || (cgroup >= 0 && keep_cgroup < 0)) ::_exit(1);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    ::dup3(keep, 3, O_CLOEXEC);
    if (keep_cgroup >= 0) ::dup3(keep_cgroup, 4, O_CLOEXEC);
    g_cgroup = keep_cgroup >= 0 ? 4 : -1;
    // Hold nothing else of the program open: its display connection, pipes
    // a parent waits on, the files of its calls.
    ::close_range(g_cgroup >= 0 ? 5 : 4, ~0U, 0);
    const int control = 3;

    // The program's handlers are not ours to run.
    struct sigaction ignore {
    }, fallback{}, old{};
    ignore.sa_handler = SIG_IGN;
    fallback.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) || (old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL))
            ::sigaction(sig, &fallback, nullptr);
    }
    // A terminal's Ctrl-C or hang-up reaches the whole group: the program
    // ends in order then, and this helper follows when its socket closes.
    ::sigaction(SIGINT, &ignore, nullptr);
    ::sigaction(SIGHUP, &ignore, nullptr);
    ::sigaction(SIGQUIT, &ignore, nullptr);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    // Ended children and SIGTERM are taken as they come, between requests.
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGCHLD);
    sigaddset(&taken, SIGTERM);
    ::sigprocmask(SIG_SETMASK, &taken, nullptr);
    int signals = ::signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
    ::prctl(PR_SET_NAME, "quelt-guard", 0, 0, 0);
    // A group holds what it starts without anything they could see.
    if (g_cgroup < 0) mark_this_process();
    // Orphans among the descendants of what it starts become its children.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

    static pollfd polled[2 + MAX_CALLS];
    static int polled_call[2 + MAX_CALLS];
    for (;;) {
        int n = 0;
        polled[n++] = {control, POLLIN, 0};
        if (signals >= 0) polled[n++] = {signals, POLLIN, 0};
        int first_call = n;
        for (int i = 0; i < g_call_count; ++i) {
            if (g_calls[i].fd < 0) continue;
            polled_call[n] = i;
            polled[n++] = {g_calls[i].fd, POLLIN, 0};
        }
        // Without a signal descriptor, pending signals are looked at often.
        if (::poll(polled, static_cast<nfds_t>(n), signals >= 0 ? -1 : 100) < 0) continue;

        // Kills first: a program that ended meanwhile is reaped only below.
        for (int i = first_call; i < n; ++i)
            if (polled[i].revents) take_call_message(g_calls[polled_call[i]]);
        const timespec now{0, 0};
        int sig;
        while ((sig = ::sigtimedwait(&taken, nullptr, &now)) > 0)
            if (sig == SIGTERM) end_all(signals, false);
        reap();
        if (polled[0].revents && !take_request(control)) end_all(signals, true);
    }
}

// ---- the program's side -------------------------------------------------

struct Guard {
    std::mutex mutex;
    pid_t owner = 0;  // the process that started the helper
    pid_t helper = 0;
    UniqueFd fd;
    // A helper of ours died: what it had started may be our children now.
    bool left_behind = false;
    // Those of them that a GuardedProcess waits for, not to be reaped by
    // anyone else.
    std::set<pid_t> waited;
    // What the helpers start is in it; without one it is marked, below
    // this limit.
    std::optional<CallCgroup> cgroup;
    rlim_t unmarked = RLIM_INFINITY;
};

Guard& guard() {
    // Never destroyed: calls may come while the program exits.
    static auto* g = new Guard;
    return *g;
}

void watch_helpers(pid_t owner);

// 0, or the errno of a helper that could not be started.
int start_locked(Guard& g) {
    if (g.owner == ::getpid() && g.fd) return 0;
    // A forked copy holds its parent's socket: that helper is not ours.
    g.fd.reset();
    if (g.owner == ::getpid() && g.helper > 0) {
        // One of ours that went away: its end of the socket closed, so it
        // is dying if not dead.
        while (::waitpid(g.helper, nullptr, 0) < 0 && errno == EINTR) {
        }
        g.left_behind = true;
    } else if (g.owner != ::getpid()) {
        // A call that kills its helper leaves the rest to us rather than to
        // the system, so that it still ends with this program.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        g.left_behind = false;
        g.waited.clear();
        // A forked copy makes a group of its own: its parent's is not ours
        // to use or remove.
        g.cgroup = make_call_cgroup("quelt-guard-" + std::to_string(::getpid()));
        rlimit own{};
        g.unmarked = ::getrlimit(MARK_LIMIT, &own) == 0 ? own.rlim_max : 0;
        g_cgroup_path[0] = '\0';
        if (g.cgroup && g.cgroup->path.size() < sizeof g_cgroup_path)
            std::memcpy(g_cgroup_path, g.cgroup->path.c_str(), g.cgroup->path.size() + 1);
        try {
            std::thread(watch_helpers, ::getpid()).detach();
        } catch (const std::system_error&) {
            // Then a killed helper is replaced by the next call, as before.
        }
    }
    g.helper = 0;
    g.owner = ::getpid();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return errno;
    UniqueFd ours(sv[0]), theirs(sv[1]);
    pid_t pid = ::fork();
    if (pid == 0) {
        ours.reset();
        helper_main(theirs.get(), g.cgroup ? g.cgroup->dir.get() : -1);
    }
    int error = errno;
    theirs.reset();
    if (pid < 0) return error;
    g.fd = std::move(ours);
    g.helper = pid;
    return 0;
}

// A helper that a call killed is replaced at once, not on the next call:
// were the program killed outright meanwhile, nothing would end what the
// calls started. In the calls' group, the new helper takes that along too.
void watch_helpers(pid_t owner) {
    auto& g = guard();
    std::chrono::steady_clock::time_point last_start{};
    for (;;) {
        UniqueFd watched;
        pid_t helper = 0;
        {
            std::lock_guard lock(g.mutex);
            if (g.owner != owner) return;
            if (!g.fd && start_locked(g) != 0) return;
            watched.reset(::fcntl(g.fd.get(), F_DUPFD_CLOEXEC, 0));
            helper = g.helper;
        }
        if (!watched) return;
        // The helper's end closes when it dies, and only then.
        pollfd p{watched.get(), 0, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        // A helper that cannot keep running is not restarted in a busy loop.
        const auto now = std::chrono::steady_clock::now();
        if (now - last_start < std::chrono::milliseconds(100)) ::poll(nullptr, 0, 100);
        last_start = now;
        std::lock_guard lock(g.mutex);
        if (g.owner != owner) return;
        if (g.helper == helper) {
            g.fd.reset();
            if (start_locked(g) != 0) return;
        }
    }
}

void put_u32(std::string& out, size_t n) {
    auto v = static_cast<uint32_t>(n);
    out.append(reinterpret_cast<const char*>(&v), 4);
}

void put_string(std::string& out, std::string_view s) {
    put_u32(out, s.size());
    out.append(s);
    out.push_back('\0');
}

// What the helper's child needs to start the program, in a memfd: counts of
// arguments (argv[0] included) and environment entries, then the folder,
// the arguments and the entries, each with its length and a NUL.
UniqueFd write_request(const SpawnOptions& options, int& error) {
    std::vector<const char*> env;
    if (options.env)
        for (const auto& e : *options.env) env.push_back(e.c_str());
    else
        for (char** e = environ; e && *e; ++e) env.push_back(*e);
    std::string bytes;
    put_u32(bytes, options.args.size() + 1);
    put_u32(bytes, env.size());
    put_string(bytes, options.cwd);
    put_string(bytes, options.program);
    for (const auto& a : options.args) put_string(bytes, a);
    for (const char* e : env) put_string(bytes, e);

    UniqueFd fd(::memfd_create("quelt-start", MFD_CLOEXEC));
    if (!fd) {
        error = errno;
        return {};
    }
    for (size_t at = 0; at < bytes.size();) {
        ssize_t n = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return {};
        }
        at += static_cast<size_t>(n);
    }
    return fd;
}

// Whether `pid` was started by a helper or descends from what it started.
bool from_calls(const Guard& g, pid_t pid) { return g.cgroup ? in_cgroup(pid, *g.cgroup) : marked(pid, g.unmarked); }

// The children that a dead helper left to us, still running, never the
// live helper nor those a GuardedProcess waits for.
std::vector<pid_t> left_children(const Guard& g) {
    std::vector<pid_t> out;
    for_each_child([&](pid_t pid, char) {
        if (pid != g.helper && !g.waited.contains(pid) && from_calls(g, pid)) out.push_back(pid);
    });
    return out;
}

// The helper died and nobody has noticed yet (no call since).
bool helper_gone(const Guard& g) {
    if (!g.fd) return g.helper > 0;
    pollfd p{g.fd.get(), 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR));
}

// Reaps the zombies among our children that nobody else here waits for:
// what a dead helper left (in the calls' group, or marked), and what we adopted from a process
// group of another leader that was killed. What
// we start ourselves is in our group or leads its own, and is reaped by
// whoever started it.
void reap_adopted(const Guard& g) {
    // Most of the time no child at all has ended: then /proc is not read.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    const pid_t own_group = ::getpgrp();
    std::vector<pid_t> zombies;
    for_each_child([&](pid_t pid, char state) {
        if (state != 'Z' || pid == g.helper || g.waited.contains(pid)) return;
        pid_t group = ::getpgid(pid);
        if ((group > 0 && group != own_group && group != pid) || from_calls(g, pid)) zombies.push_back(pid);
    });
    for (pid_t pid : zombies) ::waitpid(pid, nullptr, WNOHANG);
}

// 0, or the errno of a send that failed (the helper is gone).
int send_request(int control, int link, int request, const SpawnOptions& options) {
    const int out = options.stdout_fd, err = options.stderr_fd;
    int fds[MAX_FDS] = {link, request};
    int count = 2;
    Message m{SPAWN, 0};
    if (out >= 0) {
        m.value |= HAS_OUT;
        fds[count++] = out;
    }
    if (err >= 0) {
        m.value |= HAS_ERR;
        fds[count++] = err;
    }
    m.value |= static_cast<int32_t>(options.extra_fds.size()) << EXTRA_SHIFT;
    for (int fd : options.extra_fds) fds[count++] = fd;
    iovec iov{&m, sizeof m};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * MAX_FDS)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(count));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(count));
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<size_t>(count));
    for (;;) {
        // MSG_NOSIGNAL: a helper that is gone must not end the program.
        if (::sendmsg(control, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m)) return 0;
        if (errno != EINTR) return errno;
    }
}

// The next message on a call's socket; nothing when it closed.
bool receive(int link, Message& m) {
    for (;;) {
        ssize_t n = ::recv(link, &m, sizeof m, 0);
        if (n == static_cast<ssize_t>(sizeof m)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

void start_group_guard() {
    auto& g = guard();
    std::lock_guard lock(g.mutex);
    (void)start_locked(g);
}

GuardedStart start_guarded(const SpawnOptions& options) {
    // A working folder that names nothing fails the start as a missing one does.
    if (!system_path(options.cwd)) return {nullptr, ENOENT};
    if (options.extra_fds.size() > MAX_EXTRA_FDS) return {nullptr, EMFILE};
    int error = 0;
    UniqueFd request = write_request(options, error);
    if (!request) return {nullptr, error};
    auto& g = guard();
    pid_t helper = 0;
    // A helper found gone (killed by someone) is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return {nullptr, errno};
        UniqueFd link(pair[0]), theirs(pair[1]);
        {
            std::lock_guard lock(g.mutex);
            if (int e = start_locked(g)) return {nullptr, e};
            reap_adopted(g);
            helper = g.helper;
            error = send_request(g.fd.get(), theirs.get(), request.get(), options);
            if (error) {
                g.fd.reset();
                continue;
            }
        }
        theirs.reset();
        Message m;
        pid_t forked = 0;
        while (receive(link.get(), m)) {
            if (m.kind == FORKED) {
                forked = m.value;
                continue;
            }
            if (m.kind == STARTED) return {std::make_unique<GuardedProcess>(m.value, helper, std::move(link)), 0};
            return {nullptr, m.kind == FAILED ? m.value : EAGAIN};
        }
        // The helper went away: before the fork it dropped the request; after
        // it, what it forked is taken over as GuardedProcess::wait does.
        if (forked > 0) return {std::make_unique<GuardedProcess>(forked, helper, std::move(link)), 0};
        return {nullptr, EAGAIN};
    }
    return {nullptr, error};
}

void reap_orphans() {
    auto& g = guard();
    std::lock_guard lock(g.mutex);
    if (g.owner == ::getpid()) reap_adopted(g);
}

void end_group_guard() {
    auto& g = guard();
    CallCgroup group;
    {
        std::lock_guard lock(g.mutex);
        if (g.owner != ::getpid()) return;
        // A helper killed after the last call: no call has seen it gone.
        if (helper_gone(g)) g.left_behind = true;
        // One write takes everything the calls started, wherever it went;
        // calls that wait for theirs reap them themselves.
        if (g.cgroup && kill_cgroup(*g.cgroup)) {
            group.path = g.cgroup->path;
            group.relative = g.cgroup->relative;
            group.dir.reset(::fcntl(g.cgroup->dir.get(), F_DUPFD_CLOEXEC, 0));
        }
    }
    if (group.dir) {
        wait_cgroup_empty(group);
        std::lock_guard lock(g.mutex);
        if (g.left_behind) {
            reap_adopted(g);
            // A live helper removes it once the program is gone.
            if (helper_gone(g)) remove_cgroup(group);
        }
        return;
    }
    // Killed level by level: what a killed one started is ours next, once
    // it has died. Done when a scan after all those deaths finds nothing.
    bool settled = false;
    for (;;) {
        std::vector<pid_t> waited, left;
        {
            std::lock_guard lock(g.mutex);
            if (g.owner != ::getpid() || !g.left_behind) return;
            // Calls that wait for theirs reap them themselves.
            waited.assign(g.waited.begin(), g.waited.end());
            for (pid_t pid : waited) ::kill(-pid, SIGKILL);
            left = left_children(g);
            for (pid_t pid : left) ::kill(pid, SIGKILL);
        }
        if (left.empty() && (waited.empty() || settled)) return;
        siginfo_t info{};
        for (pid_t pid : waited)
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
        for (pid_t pid : left)
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        settled = true;
    }
}

int GuardedProcess::wait() {
    if (m_status) return *m_status;
    Message m;
    while (receive(m_link.get(), m))
        if (m.kind == ENDED) return m.value;
    // The helper died before it reaped the program, which is then handed to
    // us (start_locked): a dying process closes its files before it hands
    // over its children.
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(m_pid));
    auto& g = guard();
    for (;;) {
        pid_t parent = parent_of(text);
        if (parent == m_helper) {
            ::sched_yield();
            continue;
        }
        std::lock_guard lock(g.mutex);
        if (parent != ::getpid() || !from_calls(g, m_pid)) return -1;
        g.left_behind = true;
        g.waited.insert(m_pid);
        break;
    }
    if (m_kill_asked.load()) ::kill(-m_pid, SIGKILL);
    // Reaped only with the lock held, so that kill_group never hits a pid
    // handed to someone else.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(g.mutex);
    g.waited.erase(m_pid);
    int status = 0;
    return ::waitpid(m_pid, &status, WNOHANG) == m_pid ? status : -1;
}

std::optional<int> GuardedProcess::try_wait() {
    if (m_status) return m_status;
    for (;;) {
        Message m;
        ssize_t n = ::recv(m_link.get(), &m, sizeof m, MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof m)) {
            if (m.kind == ENDED) return m_status = m.value;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        return -1;
    }
}

void GuardedProcess::kill_group() {
    m_kill_asked.store(true);
    Message m{KILL, 0};
    if (::send(m_link.get(), &m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m)) return;
    // The helper is gone; once wait() has taken the program over, the group
    // is ours to kill.
    auto& g = guard();
    std::lock_guard lock(g.mutex);
    if (g.waited.contains(m_pid)) ::kill(-m_pid, SIGKILL);
}

}  // namespace core
