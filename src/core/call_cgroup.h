#pragma once
// A control group (version 2) that holds everything the guarded starter
// starts, where the system lets this process make one below its own. What
// is in it stays in it whatever it does to its process group, session,
// parents or limits (leaving takes a write to a control-group file), one
// write kills it all, and nothing of it shows to the programs themselves.
// The group is this process's own: a forked copy makes another. As the
// calls' membership of the group guard (core/call_members.h) it is the way
// taken wherever it is offered; the mark (core/call_mark.h) stands in
// elsewhere.
//
// THREAD-SAFETY: any thread; each CallCgroup has one owner.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/call_members.h"
#include "core/fd.h"

namespace core {

struct CallCgroup {
    std::string path;      // the folder, absolute
    std::string relative;  // its name in /proc/PID/cgroup ("/.../quelt-guard-N")
    UniqueFd dir;          // the folder, opened
};

// A fresh, empty group named `name` below this process's own, or
// nothing when none is offered: no version 2 hierarchy mounted, no right
// to make or enter one there, no kill file (kernels before 5.14). A child
// that this process forks is tried in it once, so a group that takes no
// process is not offered either.
std::optional<CallCgroup> make_call_cgroup(const std::string& name);

// The calls' membership as a fresh group named `name` (make_call_cgroup),
// or nothing where none is offered. Its kill is one write that takes every
// member wherever it went; its wait lasts until the group is empty.
std::unique_ptr<CallMembers> cgroup_call_members(const std::string& name);

// Forks; the child is born in the group whose folder `group` holds open
// where the system lets it (clone3 with CLONE_INTO_CGROUP; Linux 5.7), and
// `born_in` says so in both processes. Else a plain fork, whose child
// enters by a write to cgroup.procs: that takes a lock that every fork,
// exec and exit of the system shares and waits for a grace period of the
// kernel, milliseconds on a busy machine. -1 (errno) when both failed.
// Async-signal-safe: the guard's helper forks with it.
pid_t fork_into_cgroup(int group, bool& born_in);

// SIGKILL to every process in the group, at once. False when the kill file
// could not be written.
bool kill_cgroup(const CallCgroup& group);

// Blocks until no live process is in the group (zombies are not).
void wait_cgroup_empty(const CallCgroup& group);

// Whether `pid` (also a zombie) is in `group` or a group below it.
bool in_cgroup(pid_t pid, const CallCgroup& group);

// Removes the group's folder; only an empty group goes.
void remove_cgroup(const CallCgroup& group);

// The name of the group of the group guard's helper (core/group_guard.h):
// this prefix and the process id of its program.
inline constexpr std::string_view GUARD_GROUP_PREFIX = "quelt-guard-";

// The folder of this process's own group, where make_call_cgroup makes
// its groups; nothing when there is none.
std::optional<std::string> own_cgroup_folder();

// At start-up: removes the groups beside the ones this process makes,
// named `prefix` and a process id, whose program is gone (a program and its
// guard's helper killed outright leave theirs; core/folder_owner.h), never
// this process's own. A group that something still runs in stays. Blocks
// (reads /proc).
void remove_left_call_cgroups(std::string_view prefix);

// For tests of the way without a group: make_call_cgroup offers none while
// this is off. On by default.
void set_call_cgroups_enabled(bool enabled);

}  // namespace core
