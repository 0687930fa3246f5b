// The program's side of the group guard: starts and replaces the helper
// (group_guard_helper.cpp), hands it the calls, and takes over what a
// helper that died left behind. Which processes are the calls' is the
// membership's to say (core/call_members.h).
#include "core/group_guard.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/call_cgroup.h"
#include "core/call_mark.h"
#include "core/fs.h"
#include "core/group_guard_helper.h"
#include "core/group_guard_protocol.h"
#include "core/process.h"
#include "core/runtime.h"
#include "core/system_path.h"

extern char** environ;

namespace core {

using namespace guard_helper;

namespace {

struct Guard {
    std::mutex mutex;
    pid_t owner = 0;  // the process that started the helper
    std::shared_ptr<const GuardHelper> helper;
    UniqueFd fd;
    // A helper of ours died: what it had started may be our children now.
    bool left_behind = false;
    // Those of them that a GuardedProcess waits for, not to be reaped by
    // anyone else.
    std::set<pid_t> waited;
    // Which processes the helpers started: made on first use in each
    // process, never replaced there.
    std::shared_ptr<CallMembers> members;
};

Guard& guard() {
    // Never destroyed: calls may come while the program exits.
    static auto* g = new Guard;
    return *g;
}

// The live helper, spared by the kills of what it started.
CallMembers::Spared spare_helper(const Guard& g) {
    return [&g](pid_t pid) { return g.helper && pid == g.helper->pid; };
}

void watch_helpers(pid_t owner);

// On first use in this process: what a killed helper leaves is ours, the
// calls get their membership, and a watcher replaces killed helpers.
void take_on_calls(Guard& g) {
    // A call that kills its helper leaves the rest to us rather than to the
    // system, so that it still ends with this program.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    g.left_behind = false;
    g.waited.clear();
    // A forked copy makes a group of its own: its parent's is not ours to
    // use or remove.
    g.members = cgroup_call_members(std::string(GUARD_GROUP_PREFIX) + std::to_string(::getpid()));
    if (!g.members) g.members = mark_call_members();
    const pid_t self = ::getpid();
    // With no thread for it, a killed helper is replaced by the next call.
    (void)spawn("guard-watch", [self] { watch_helpers(self); });
}

// 0, or the errno of a helper that could not be started.
int start_locked(Guard& g) {
    const pid_t self = ::getpid();
    if (g.owner == self && g.fd) return 0;
    // A forked copy holds its parent's socket: that helper is not ours.
    g.fd.reset();
    if (g.owner == self && g.helper) {
        // One of ours that went away: its end of the socket closed, so it
        // is dying if not dead.
        while (::waitpid(g.helper->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        g.left_behind = true;
    } else if (g.owner != self) {
        take_on_calls(g);
    }
    // After a helper of ours died the group may have been killed (its end
    // kills it): the children of the next ones enter it, as they could not
    // be born in it.
    const bool born_in = !g.left_behind;
    g.helper.reset();
    g.owner = self;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return errno;
    UniqueFd ours(sv[0]), theirs(sv[1]);
    const CallMembers::ForHelper entry = g.members->for_helper();
    pid_t pid = ::fork();
    if (pid == 0) {
        ours.reset();
        helper_main(theirs.get(), entry.group, entry.path, born_in);
    }
    int error = errno;
    theirs.reset();
    if (pid < 0) return error;
    auto helper = std::make_shared<GuardHelper>();
    helper->pid = pid;
    helper->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    g.fd = std::move(ours);
    g.helper = std::move(helper);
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
        std::shared_ptr<const GuardHelper> helper;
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

// What the helper's child needs to start the program, in a memfd (laid out
// as group_guard_protocol.h says).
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
    if (!write_all(fd.get(), bytes)) {
        error = errno;
        return {};
    }
    return fd;
}

// Blocks until `helper` has ended, without reaping it. Where the system
// gave no pidfd (before Linux 5.3, or a filter refused it), by waitid: the
// helper is this program's child, unreaped until it is replaced.
void wait_ended(const GuardHelper& helper) { wait_child_ended(helper.pid, helper.pidfd.get()); }

// The helper died and nobody has noticed yet (no call since).
bool helper_gone(const Guard& g) {
    if (!g.fd) return g.helper != nullptr;
    pollfd p{g.fd.get(), 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR));
}

// Reaps the zombies among our children that nobody else here waits for:
// what a dead helper left (the calls' members), and what we adopted from a
// process group of another leader that was killed. What we start ourselves
// is in our group or leads its own, and is reaped by whoever started it.
void reap_adopted(const Guard& g) {
    // Most of the time no child at all has ended: then /proc is not read.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    const pid_t own_group = ::getpgrp();
    std::vector<pid_t> zombies;
    for_each_child([&](pid_t pid, char state) {
        if (state != 'Z' || (g.helper && pid == g.helper->pid) || g.waited.contains(pid)) return;
        pid_t group = ::getpgid(pid);
        if ((group > 0 && group != own_group && group != pid) || g.members->contains(pid)) zombies.push_back(pid);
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
    std::shared_ptr<const GuardHelper> helper;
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
            // A started program's id is positive: its group is killed by it.
            if (m.kind == STARTED && m.value > 0)
                return {std::make_unique<GuardedProcess>(m.value, helper, std::move(link)), 0};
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
    std::unique_lock lock(g.mutex);
    if (g.owner != ::getpid()) return;
    // A helper killed after the last call: no call has seen it gone.
    if (helper_gone(g)) g.left_behind = true;
    // The membership outlives the wait, when the lock is let go.
    const std::shared_ptr<CallMembers> members = g.members;
    // Calls that wait for theirs reap them themselves.
    members->kill_all(spare_helper(g));
    members->wait_until_empty(lock, spare_helper(g));
    reap_adopted(g);
    // Nothing starts any more. The helper removes the group too, should it
    // end after this program: whichever ends last removes it.
    members->remove();
}

int GuardedProcess::wait() {
    if (m_status) return *m_status;
    Message m;
    while (receive(m_link.get(), m))
        if (m.kind == ENDED) return m.value;
    // The helper died before it reaped the program, which is then handed to
    // us (start_locked) once the helper has ended: a dying process closes
    // its files before it hands over its children.
    wait_ended(*m_helper);
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(m_pid));
    auto& g = guard();
    {
        // Looked at under the lock: a child of ours that ended is reaped
        // only under it, by whoever does not find it waited for.
        std::lock_guard lock(g.mutex);
        if (parent_of(text) != ::getpid() || !g.members->contains(m_pid)) return -1;
        g.left_behind = true;
        g.waited.insert(m_pid);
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
