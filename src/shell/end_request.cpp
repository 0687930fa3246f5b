// The signals that ask the program to end: SIGTERM (a desktop session that
// ends sends it to every process it holds, or `kill`), SIGINT (a terminal's
// Ctrl-C) and SIGHUP (a terminal that closed). Taken from the start of
// main, so that one that comes before the loop runs is kept rather than
// ending the program where it stands; the loop ends on it once it runs.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <sys/eventfd.h>
#include <unistd.h>

#include "shell/internal.h"

namespace shell {

namespace detail {

namespace {

std::atomic<bool> g_end_requested{false};
std::atomic<int> g_wake_fd{-1};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Async-signal-safe: a flag and one write.
void on_end_signal(int) {
    const int saved = errno;
    g_end_requested.store(true);
    const int fd = g_wake_fd.load();
    if (fd >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = ::write(fd, &one, sizeof one);
        (void)ignored;
    }
    errno = saved;
}

}  // namespace

bool end_requested() { return g_end_requested.load(); }

int end_request_fd() { return g_wake_fd.load(); }

void clear_end_request_fd() {
    uint64_t count = 0;
    const int fd = g_wake_fd.load();
    if (fd >= 0)
        while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
}

}  // namespace detail

void take_end_requests() {
    static std::once_flag once;
    std::call_once(once, [] {
        detail::g_wake_fd.store(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction action = {};
            action.sa_handler = detail::on_end_signal;
            // Interrupted calls go on, as they did under GLib's handler.
            action.sa_flags = SA_RESTART | SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            ::sigaction(sig, &action, nullptr);
        }
    });
}

}  // namespace shell
