#include "core/group_guard.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace core {

namespace {

enum Op : int32_t { ADD = 1, REMOVE = 2 };

// More groups than this at once are not guarded (the runner has a handful).
constexpr int MAX_GROUPS = 4096;

struct Guard {
    std::mutex mutex;
    pid_t owner = 0;  // the process that started the helper
    int fd = -1;
};

Guard& guard() {
    // Never destroyed: calls may come while the program exits.
    static auto* g = new Guard;
    return *g;
}

// The helper. Only async-signal-safe calls from here on: the program may
// have had other threads at the fork, and their locks are gone.
[[noreturn]] void helper_main(int fd) {
    int keep = ::fcntl(fd, F_DUPFD, 3);
    if (keep < 0) ::_exit(1);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    if (keep != 3) ::dup2(keep, 3);
    // Hold nothing else of the program open: its display connection, pipes
    // a parent waits on, the files of its calls.
    ::close_range(4, ~0U, 0);

    struct sigaction ignore {}, fallback {};
    ignore.sa_handler = SIG_IGN;
    fallback.sa_handler = SIG_DFL;
    // A terminal's Ctrl-C or hang-up reaches the whole group: the program
    // ends in order then, and this helper follows when its socket closes.
    ::sigaction(SIGINT, &ignore, nullptr);
    ::sigaction(SIGHUP, &ignore, nullptr);
    ::sigaction(SIGQUIT, &ignore, nullptr);
    ::sigaction(SIGTERM, &fallback, nullptr);
    ::sigaction(SIGPIPE, &fallback, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_NAME, "quelt-guard", 0, 0, 0);

    static pid_t groups[MAX_GROUPS];
    int count = 0;
    char buf[512];
    size_t have = 0;
    for (;;) {
        ssize_t n = ::read(3, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        size_t at = 0;
        for (; have - at >= 8; at += 8) {
            int32_t record[2];
            std::memcpy(record, buf + at, 8);
            if (record[0] == ADD && count < MAX_GROUPS && record[1] > 1) {
                groups[count++] = record[1];
            } else if (record[0] == REMOVE) {
                for (int i = 0; i < count; ++i)
                    if (groups[i] == record[1]) {
                        groups[i] = groups[--count];
                        break;
                    }
            }
        }
        std::memmove(buf, buf + at, have - at);
        have -= at;
    }
    for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
    ::_exit(0);
}

bool start_locked(Guard& g) {
    if (g.owner == ::getpid() && g.fd >= 0) return true;
    // A forked copy holds its parent's socket: that helper is not ours.
    if (g.fd >= 0) ::close(g.fd);
    g.fd = -1;
    g.owner = ::getpid();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(sv[0]);
        helper_main(sv[1]);
    }
    ::close(sv[1]);
    if (pid < 0) {
        ::close(sv[0]);
        return false;
    }
    g.fd = sv[0];
    return true;
}

void send_locked(Guard& g, Op op, pid_t pgid) {
    if (!start_locked(g)) return;
    int32_t record[2] = {op, static_cast<int32_t>(pgid)};
    const char* p = reinterpret_cast<const char*>(record);
    size_t left = sizeof record;
    while (left > 0) {
        // MSG_NOSIGNAL: a helper that is gone must not end the program.
        ssize_t n = ::send(g.fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void start_group_guard() {
    auto& g = guard();
    std::lock_guard lock(g.mutex);
    (void)start_locked(g);
}

void guard_group(pid_t pgid) {
    auto& g = guard();
    std::lock_guard lock(g.mutex);
    send_locked(g, ADD, pgid);
}

void release_group(pid_t pgid) {
    auto& g = guard();
    std::lock_guard lock(g.mutex);
    send_locked(g, REMOVE, pgid);
}

}  // namespace core
