#pragma once
// Process groups that end with this program, however it ends: a small
// helper process, forked once, holds one end of a socket whose other end
// only this program holds. When that end closes (the program exited,
// crashed or was killed outright) the helper kills every group still
// registered with SIGKILL and ends.
//
// THREAD-SAFETY: any thread. Best effort: when the helper cannot be started
// the groups are simply not guarded. A forked copy of the program gets a
// helper of its own on first use.
#include <sys/types.h>

namespace core {

// Starts the helper now rather than on first use: best while the program
// is still small and has few threads and files open.
void start_group_guard();

// Registers the process group `pgid` (its leader's pid).
void guard_group(pid_t pgid);
// Ends the guard of `pgid`. Call it before the group's leader is reaped:
// while the leader is unreaped its id cannot name anyone else's group.
void release_group(pid_t pgid);

}  // namespace core
