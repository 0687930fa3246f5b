#pragma once
// Starting a program with posix_spawnp (never a shell unless the program is
// one), for programs that may outlive this one or are waited for at once.
// Those that must end with this program, and everything they start, go
// through the guarded starter (core/group_guard.h), which takes the same
// options.
//
// THREAD-SAFETY: any thread.
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace core {

struct SpawnOptions {
    std::string program;            // looked up in PATH
    std::vector<std::string> args;  // after argv[0], which is `program`
    std::string cwd;                // empty: this process's; with a NUL byte: ENOENT
    // Descriptors the child gets as standard output and error; -1: the null
    // device. Standard input is always the null device.
    int stdout_fd = -1;
    int stderr_fd = -1;
    // The whole environment ("NAME=value" entries); nothing: this program's.
    std::optional<std::vector<std::string>> env;
    // Descriptors the child gets as 3, 4, ... in this order.
    std::vector<int> extra_fds;
    // The child leads a process group of its own.
    bool own_group = false;
};

// The child's pid, or the errno of a failed start (then pid is -1).
struct Spawned {
    pid_t pid = -1;
    int error = 0;
};
Spawned spawn_process(const SpawnOptions& options);

// Waits for `pid` (retrying on EINTR); its wait status, or -1 when it cannot
// be waited for. Blocks.
int wait_process(pid_t pid);

}  // namespace core
