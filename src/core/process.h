#pragma once
// Starting a program with posix_spawnp (never a shell unless the program is
// one), for programs that may outlive this one or are waited for at once.
// Those that must end with this program, and everything they start, go
// through the guarded starter (core/group_guard.h).
//
// THREAD-SAFETY: any thread.
#include <string>
#include <vector>

#include <sys/types.h>

namespace core {

// The child's pid, or the errno of a failed start (then pid is -1).
struct Spawned {
    pid_t pid = -1;
    int error = 0;
};
// Starts `program` (looked up in PATH) with `args` after argv[0], in this
// process's working folder and group, with this program's environment,
// standard input and error on the null device, and standard output on
// `stdout_fd` (-1: the null device too).
Spawned spawn_process(const std::string& program, const std::vector<std::string>& args, int stdout_fd = -1);

// Waits for `pid` (retrying on EINTR); its wait status, or -1 when it cannot
// be waited for. Blocks.
int wait_process(pid_t pid);

// Blocks until the child `pid` has ended, without reaping it: by its pidfd
// when there is one (>= 0), else by waitid, which the child's parent alone
// may use (retrying on EINTR).
void wait_child_ended(pid_t pid, int pidfd);

}  // namespace core
