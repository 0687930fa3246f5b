#include "core/call_cgroup.h"

#include <atomic>
#include <cerrno>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/dir_stream.h"
#include "core/folder_owner.h"
#include "core/fs.h"

namespace core {

namespace {

std::atomic<bool> g_enabled{true};

// A /proc file, whole; empty when it cannot be read or holds more than any
// read here does (a half-read table would mislead).
std::string read_proc(const std::string& path) {
    constexpr uint64_t LIMIT = 1 << 20;
    auto [read, why] = read_regular_file(path, LIMIT);
    if (!read || read->truncated) return {};
    return std::move(read->bytes);
}

// The version 2 line of a /proc/PID/cgroup text ("0::/path"): the path.
std::optional<std::string> unified_path(std::string_view text) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.starts_with("0::")) return std::string(line.substr(3));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// mountinfo writes space, tab, newline and backslash as \ and three octal digits.
std::string unescape(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out.push_back(
                static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

bool under(std::string_view path, std::string_view root) {
    if (root == "/") return path.starts_with('/');
    return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// The folder of this process's own group: a version 2 mount whose root
// holds `own`, and the rest of the path below it.
std::optional<std::string> own_folder(const std::string& own) {
    std::string_view text;
    std::string info = read_proc("/proc/self/mountinfo");
    text = info;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // "id parent major:minor root mount-point options [optional...] - type source super-options"
        size_t dash = line.find(" - ");
        if (dash == std::string_view::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
        std::string_view fields[5];
        std::string_view rest = line.substr(0, dash);
        bool ok = true;
        for (auto& f : fields) {
            size_t space = rest.find(' ');
            if (space == std::string_view::npos) {
                ok = false;
                break;
            }
            f = rest.substr(0, space);
            rest.remove_prefix(space + 1);
        }
        if (!ok) continue;
        std::string root = unescape(fields[3]), mount = unescape(fields[4]);
        if (!under(own, root)) continue;
        std::string below = root == "/" ? own : own.substr(root.size());
        if (below == "/") below.clear();
        return mount + below;
    }
    return std::nullopt;
}

// A forked child enters the group, the way the helper's children will: the
// group takes processes of ours.
bool takes_processes(int dir) {
    bool born_in = false;
    pid_t pid = fork_into_cgroup(dir, born_in);
    if (pid < 0) return false;
    if (pid == 0) {
        if (born_in) ::_exit(0);
        int procs = ::openat(dir, "cgroup.procs", O_WRONLY | O_CLOEXEC);
        ::_exit(procs >= 0 && write_all(procs, "0") ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<std::string> own_cgroup_folder() {
    auto own = unified_path(read_proc("/proc/self/cgroup"));
    if (!own || !own->starts_with('/')) return std::nullopt;
    return own_folder(*own);
}

std::optional<CallCgroup> make_call_cgroup(const std::string& name) {
    if (!g_enabled.load()) return std::nullopt;
    auto own = unified_path(read_proc("/proc/self/cgroup"));
    if (!own || !own->starts_with('/')) return std::nullopt;
    auto folder = own_folder(*own);
    if (!folder) return std::nullopt;
    CallCgroup group;
    group.path = *folder + "/" + name;
    group.relative = (*own == "/" ? "" : *own) + "/" + name;
    // One of this name left by a process that is gone is made anew.
    if (::mkdir(group.path.c_str(), 0755) != 0) {
        if (errno != EEXIST || ::rmdir(group.path.c_str()) != 0 || ::mkdir(group.path.c_str(), 0755) != 0)
            return std::nullopt;
    }
    group.dir.reset(::open(group.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!group.dir || ::faccessat(group.dir.get(), "cgroup.kill", W_OK, 0) != 0 || !takes_processes(group.dir.get())) {
        ::rmdir(group.path.c_str());
        return std::nullopt;
    }
    // Held while it is open, so that no other program's start-up sweep
    // takes it for a leftover (core/folder_owner.h); without the hold the
    // times alone decide, as they did.
    (void)hold_folder(group.dir.get());
    return group;
}

pid_t fork_into_cgroup(int group, bool& born_in) {
    // By the raw call, which copies the caller as fork does: no library
    // wrapper offers it.
    clone_args args{};
    args.flags = CLONE_INTO_CGROUP;
    args.exit_signal = SIGCHLD;
    args.cgroup = static_cast<uint64_t>(group);
    const long pid = ::syscall(SYS_clone3, &args, sizeof args);
    born_in = pid >= 0;
    if (pid >= 0) return static_cast<pid_t>(pid);
    return ::fork();
}

bool kill_cgroup(const CallCgroup& group) {
    UniqueFd kill(::openat(group.dir.get(), "cgroup.kill", O_WRONLY | O_CLOEXEC));
    return kill && write_all(kill.get(), "1");
}

void wait_cgroup_empty(const CallCgroup& group) {
    UniqueFd events(::openat(group.dir.get(), "cgroup.events", O_RDONLY | O_CLOEXEC));
    if (!events) return;
    for (;;) {
        char text[256];
        ssize_t n = ::pread(events.get(), text, sizeof text - 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text[n] = '\0';
        if (std::string_view(text).find("populated 0") != std::string_view::npos) return;
        // A change shows as POLLPRI; the timeout only guards against a
        // change that came before the poll.
        pollfd p{events.get(), POLLPRI, 0};
        (void)::poll(&p, 1, 50);
    }
}

bool in_cgroup(pid_t pid, const CallCgroup& group) {
    auto path = unified_path(read_proc("/proc/" + std::to_string(pid) + "/cgroup"));
    return path && under(*path, group.relative);
}

void remove_cgroup(const CallCgroup& group) { ::rmdir(group.path.c_str()); }

namespace {

class CgroupMembers final : public CallMembers {
public:
    explicit CgroupMembers(CallCgroup group) : m_group(std::move(group)) {}

    bool contains(pid_t pid) const override { return in_cgroup(pid, m_group); }

    // The helper is not in the group: nothing there is spared.
    void kill_all(const Spared&) override { m_killed = kill_cgroup(m_group); }

    void wait_until_empty(std::unique_lock<std::mutex>& lock, const Spared&) override {
        // After a kill that failed (the kill file gone with the group)
        // nothing would end the wait.
        if (!m_killed) return;
        lock.unlock();
        wait_cgroup_empty(m_group);
        lock.lock();
    }

    void remove() override { remove_cgroup(m_group); }

    ForHelper for_helper() const override { return {m_group.dir.get(), m_group.path.c_str()}; }

private:
    const CallCgroup m_group;
    bool m_killed = false;
};

}  // namespace

std::unique_ptr<CallMembers> cgroup_call_members(const std::string& name) {
    auto group = make_call_cgroup(name);
    if (!group) return nullptr;
    return std::make_unique<CgroupMembers>(std::move(*group));
}

void remove_left_call_cgroups(std::string_view prefix) {
    auto folder = own_cgroup_folder();
    if (!folder) return;
    DirStream dir = DirStream::open(folder->c_str());
    if (!dir) return;
    const pid_t self = ::getpid();
    while (dirent* entry = dir.next()) {
        auto pid = pid_after_prefix(entry->d_name, prefix);
        if (!pid || *pid == self) continue;
        auto judged = look_up_made(dir.fd(), entry->d_name);
        if (!judged || !judged->is_directory || judged->held || folder_owner(*pid, judged->made) != FolderOwner::Gone)
            continue;
        // The same folder still: a program that took the id since made its
        // own anew.
        auto now = look_up_made(dir.fd(), entry->d_name);
        if (!now || now->made != judged->made) continue;
        // Fails while anything runs in it (or a group lies below it).
        (void)::unlinkat(dir.fd(), entry->d_name, AT_REMOVEDIR);
    }
}

void set_call_cgroups_enabled(bool enabled) { g_enabled.store(enabled); }

}  // namespace core
