#pragma once
// The group guard's helper process (group_guard_helper.cpp) as the
// program's side sees it: its entry, and the async-signal-safe lookups of a
// process's children that both sides use. Internal to the group guard.
#include <sys/types.h>

namespace core::guard_helper {

// The helper itself, in a child the program has just forked: `fd` is its
// end of the control socket; `cgroup` the calls' control group folder,
// or -1 where what it starts is marked instead; `cgroup_path` the group's
// path, removed once the program is gone; `born_in` whether its children
// may be born in the group (core/call_cgroup.h, fork_into_cgroup), which
// only a group that was never killed allows: the kernel kills at birth
// every child cloned into a group killed before. Never returns.
[[noreturn]] void helper_main(int fd, int cgroup, const char* cgroup_path, bool born_in);

// The parent of the process `pid_text` (its decimal pid) by
// /proc/PID/stat, 0 when it cannot be read; `state` gets the state letter.
pid_t parent_of(const char* pid_text, char* state = nullptr);

// Calls `visit(pid, state, context)` for every child of this process. The
// system offers no list of a process's children here, so /proc is scanned
// for them. A child stays ours until we reap it, so its pid cannot have been
// handed to anyone else in between. Uses one static buffer: callers in the
// program hold the guard's lock.
void visit_children(void (*visit)(pid_t pid, char state, void* context), void* context);

template <class Visit>
void for_each_child(Visit visit) {
    visit_children([](pid_t pid, char state, void* v) { (*static_cast<Visit*>(v))(pid, state); }, &visit);
}

}  // namespace core::guard_helper
