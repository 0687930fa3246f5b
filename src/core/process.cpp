#include "core/process.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/system_path.h"

extern char** environ;

namespace core {

namespace {

std::vector<char*> argv_of(const SpawnOptions& options) {
    std::vector<char*> argv;
    argv.reserve(options.args.size() + 2);
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The environment the child gets; points into `options`.
std::vector<char*> envp_of(const SpawnOptions& options) {
    std::vector<char*> envp;
    if (!options.env) return envp;
    envp.reserve(options.env->size() + 1);
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    return envp;
}

Spawned posix_start(const SpawnOptions& options, const char* cwd) {
    // The extra descriptors are first lifted above every place they go to,
    // so that placing one never closes another. The copies close at exec.
    const int first_free = 3 + static_cast<int>(options.extra_fds.size());
    std::vector<UniqueFd> lifted;
    for (int fd : options.extra_fds) {
        lifted.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, first_free));
        if (!lifted.back()) return Spawned{-1, errno};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (options.stderr_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    for (size_t i = 0; i < lifted.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, lifted[i].get(), 3 + static_cast<int>(i));
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (options.own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }

    auto argv = argv_of(options);
    auto envp = envp_of(options);
    Spawned out;
    int rc = ::posix_spawnp(&out.pid, options.program.c_str(), &actions, &attr, argv.data(),
                            options.env ? envp.data() : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        out.pid = -1;
        out.error = rc;
    }
    return out;
}

}  // namespace

Spawned spawn_process(const SpawnOptions& options) {
    // A working folder that names nothing fails the start as a missing one does.
    auto cwd = system_path(options.cwd);
    if (!cwd) return Spawned{-1, ENOENT};
    return posix_start(options, *cwd);
}

int wait_process(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return -1;
    }
}

}  // namespace core
