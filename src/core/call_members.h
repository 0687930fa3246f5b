#pragma once
// Which processes the guarded calls started (core/group_guard.h), wherever
// they went since, and their end: one interface, two ways. Where the
// system offers one, the calls' control group holds them
// (core/call_cgroup.h): it reaches every member wherever it runs, and the
// programs see nothing of it. Elsewhere the mark does (core/call_mark.h): a
// limit that no unprivileged process can raise, passed on to all they
// start; this program reaches those members only among its own children
// (what a helper that died left to it, and, as each of those dies, what
// that had started), the rest being its live helper's descendants, which
// the helper ends itself. The helper ends the same members its own way, in
// async-signal-safe code (group_guard_helper.cpp): the group's kill file,
// or its children level by level.
//
// Internal to the group guard. THREAD-SAFETY: one owner, the guard, which
// holds its lock for every call; wait_until_empty lets go of it while it
// waits.
#include <functional>
#include <mutex>

#include <sys/types.h>

namespace core {

class CallMembers {
public:
    virtual ~CallMembers() = default;

    // Whether `pid` (also a zombie) is a member. Reads /proc or asks the
    // system about that one process; never blocks for long.
    virtual bool contains(pid_t pid) const = 0;

    // Processes a kill leaves alone (the live helper), asked with the
    // guard's lock held.
    using Spared = std::function<bool(pid_t pid)>;

    // SIGKILL to every member within reach but the spared. Under the
    // guard's lock: the children it finds are not reaped meanwhile, so their
    // ids stay theirs. Waits for nothing.
    virtual void kill_all(const Spared& spared) = 0;

    // Blocks until no member that kill_all reached is alive (zombies are
    // not), killing those that come within reach meanwhile. `lock` is the
    // guard's, held; it is let go while the wait lasts.
    virtual void wait_until_empty(std::unique_lock<std::mutex>& lock, const Spared& spared) = 0;

    // What this way leaves on the system (the group's folder) goes, when
    // nothing is in it any more; the program's end, once nothing more
    // starts.
    virtual void remove() = 0;

    // How what the helper starts becomes a member, made before the fork
    // (the helper may not allocate): the group's folder, opened, and its
    // path, which the helper removes once the program is gone; -1 and
    // nothing for the mark, which the helper puts on itself.
    struct ForHelper {
        int group = -1;
        const char* path = nullptr;
    };
    virtual ForHelper for_helper() const = 0;
};

}  // namespace core
