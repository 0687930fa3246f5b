// The group guard's helper: the process that starts each guarded program
// and ends all of them (core/group_guard.h tells what it is for).
//
// ASYNC-SIGNAL-SAFE ONLY, in all of this file: the helper is forked from a
// program that may have had other threads at the fork, and their locks are
// gone. No allocation, no C++ library call that may take a lock or throw,
// no stdio; what the helper needs lives in static storage or in its
// children's own mappings. The program's side (group_guard.cpp) calls
// visit_children and parent_of too, which keep to the same rule.
#include "core/group_guard_helper.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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
#include "core/group_guard_protocol.h"

namespace core::guard_helper {

namespace {

// Signals this program ignores or handles: the default again in what the
// helper starts.
constexpr int DEFAULT_SIGNALS[] = {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD};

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

}  // namespace

// By "pid (comm) state ppid ...".
pid_t parent_of(const char* pid_text, char* state) {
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

void visit_children(void (*visit)(pid_t pid, char state, void* context), void* context) {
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
            if (pid > 0 && parent_of(entry->d_name, &state) == self) visit(pid, state, context);
        }
    }
    ::close(dir);
}

namespace {

// SIGKILL to every child of the helper (children from its own starts, and
// the orphans it adopted as subreaper).
void kill_children() {
    visit_children([](pid_t pid, char, void*) { ::kill(pid, SIGKILL); }, nullptr);
}

// Marks this process and, by inheritance, all it starts (MARK_LIMIT).
void mark_this_process() {
    rlimit limit{};
    if (::getrlimit(MARK_LIMIT, &limit) != 0 || limit.rlim_max == 0) return;
    limit.rlim_max -= 1;  // RLIM_INFINITY is the largest value
    if (limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(MARK_LIMIT, &limit);
}

// The folder of the calls' control group, or -1 where there is none and
// what the helper starts is marked instead; its path, to remove it once
// the program is gone.
int g_cgroup = -1;
char g_cgroup_path[PATH_MAX];
// Whether a child may be born in the group rather than enter it.
bool g_born_in = false;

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

// Whether the program's end of the control socket closed: it is gone.
bool control_closed(int control) {
    pollfd p{control, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR));
}

// The program is gone or asks the helper to end: no descendant survives.
// Killed level by level: a process whose parent dies becomes the helper's
// child and is found by the next scan.
[[noreturn]] void end_all(int signals, bool program_gone) {
    for (int i = 0; i < g_call_count; ++i) ::kill(-g_calls[i].pid, SIGKILL);
    if (g_cgroup >= 0) {
        end_cgroup(signals);
        // A new helper of a live program uses the same group; once the
        // program is gone, whichever of the two ends last removes it.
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
// says and execs the program; on failure writes its errno to `report`.
[[noreturn]] void become_requested_program(int request, int out, int err, const int* extra, int extra_count, int report,
                                           bool in_group) {
    // Into the calls' group before anything of the program runs, where it
    // was not born there.
    if (g_cgroup >= 0 && !in_group) {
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
    bool in_group = false;
    pid_t pid = g_cgroup >= 0 && g_born_in ? fork_into_cgroup(g_cgroup, in_group) : ::fork();
    if (pid == 0) {
        // Not before the program has its pid; a helper that died first
        // leaves nothing running.
        char byte;
        ssize_t got;
        while ((got = ::read(go[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        if (got != 1) ::_exit(127);
        become_requested_program(request, out, err, extra, extra_count, report[1], in_group);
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

}  // namespace

[[noreturn]] void helper_main(int fd, int cgroup, const char* cgroup_path, bool born_in) {
    g_born_in = born_in;
    const size_t path_length = cgroup_path ? ::strnlen(cgroup_path, sizeof g_cgroup_path) : sizeof g_cgroup_path;
    if (path_length < sizeof g_cgroup_path)
        std::memcpy(g_cgroup_path, cgroup_path, path_length + 1);
    else
        g_cgroup_path[0] = '\0';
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
    // Raw, as prctl itself may not be: a sanitizer's takes the lock of its
    // list of threads, which another thread of the program may have held at
    // the fork, and would wait on it forever.
    ::syscall(SYS_prctl, PR_SET_NAME, "quelt-guard", 0, 0, 0);
    // A group holds what it starts without anything they could see.
    if (g_cgroup < 0) mark_this_process();
    // Orphans among the descendants of what it starts become its children.
    ::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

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
            if (sig == SIGTERM) end_all(signals, control_closed(control));
        reap();
        if (polled[0].revents && !take_request(control)) end_all(signals, true);
    }
}
}  // namespace core::guard_helper
