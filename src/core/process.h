#pragma once
// Starting a program: the one process spawner of the program
// (posix_spawnp, or fork for a child that must die with the program; never
// a shell unless the program is one).
//
// THREAD-SAFETY: any thread. Children that die with the program are forked
// by one thread in turn.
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
    // The child gets SIGKILL when this program ends, however it ends. It is
    // forked by one thread that lives as long as the program (the signal
    // follows the end of the forking thread), starts with an empty signal
    // mask and default signal actions, and holds no descriptor of this
    // program but those named here.
    bool die_with_program = false;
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
