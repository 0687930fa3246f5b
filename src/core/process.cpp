#include "core/process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/system_path.h"

extern char** environ;

namespace core {

namespace {

// The thread that forks every child that dies with the program.
// PR_SET_PDEATHSIG fires when the forking *thread* ends, so it must be one
// that never does.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();  // never destroyed: the thread must outlive everything
        return *spawner;
    }
    void run(std::function<void()> job) {
        std::packaged_task<void()> task(std::move(job));
        auto done = task.get_future();
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(task));
        }
        m_cv.notify_one();
        done.get();
    }

private:
    Spawner() {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "spawner");
            for (;;) {
                std::packaged_task<void()> job;
                {
                    std::unique_lock lock(m_mutex);
                    m_cv.wait(lock, [&] { return !m_jobs.empty(); });
                    job = std::move(m_jobs.front());
                    m_jobs.pop_front();
                }
                job();
            }
        }).detach();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::packaged_task<void()>> m_jobs;
};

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

// Runs on the spawner thread.
Spawned fork_start(const SpawnOptions& options, const char* cwd) {
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    auto argv = argv_of(options);
    auto envp = envp_of(options);
    char** child_env = options.env ? envp.data() : environ;
    const bool has_slash = std::strchr(options.program.c_str(), '/') != nullptr;
    const int extra_count = static_cast<int>(options.extra_fds.size());
    const int first_free = 3 + extra_count;
    std::vector<int> extra_hi(options.extra_fds.size(), -1);

    UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return Spawned{-1, errno};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return Spawned{-1, errno};
    UniqueFd report_in(report[0]), report_out(report[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return Spawned{-1, errno};
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) _exit(127);  // the program ended during the fork
        if (options.own_group) ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
        // Every descriptor the child places is first lifted above the
        // places, so that placing one never closes another. The lifted
        // copies close at exec.
        auto lift = [first_free](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, first_free); };
        const int report_fd = lift(report[1]);
        const int null_hi = lift(null_fd.get());
        const int out_hi = lift(options.stdout_fd >= 0 ? options.stdout_fd : null_fd.get());
        const int err_hi = lift(options.stderr_fd >= 0 ? options.stderr_fd : null_fd.get());
        bool placed = report_fd >= 0 && null_hi >= 0 && out_hi >= 0 && err_hi >= 0;
        for (int i = 0; placed && i < extra_count; ++i) placed = (extra_hi[i] = lift(options.extra_fds[i])) >= 0;
        placed = placed && ::dup2(null_hi, 0) >= 0 && ::dup2(out_hi, 1) >= 0 && ::dup2(err_hi, 2) >= 0;
        for (int i = 0; placed && i < extra_count; ++i) placed = ::dup2(extra_hi[i], 3 + i) >= 0;
        if (placed && !options.cwd.empty()) placed = ::chdir(cwd) == 0;
        if (!placed) {
            int e = errno;
            (void)!::write(report_fd >= 0 ? report_fd : report[1], &e, sizeof e);
            _exit(127);
        }
        // No other descriptor of the program reaches the child.
        ::syscall(SYS_close_range, static_cast<unsigned>(first_free), ~0u, CLOSE_RANGE_CLOEXEC);
        if (has_slash)
            ::execve(argv[0], argv.data(), child_env);
        else
            ::execvpe(argv[0], argv.data(), child_env);
        int e = errno;
        (void)!::write(report_fd, &e, sizeof e);
        _exit(127);
    }
    report_out.reset();
    // The report closes at the exec, or carries the errno of a failed start.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report_in.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == sizeof child_errno) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Spawned{-1, child_errno};
    }
    return Spawned{pid, 0};
}

}  // namespace

Spawned spawn_process(const SpawnOptions& options) {
    // A working folder that names nothing fails the start as a missing one does.
    auto cwd = system_path(options.cwd);
    if (!cwd) return Spawned{-1, ENOENT};
    if (!options.die_with_program) return posix_start(options, *cwd);
    Spawned out;
    Spawner::instance().run([&] { out = fork_start(options, *cwd); });
    return out;
}

int wait_process(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return -1;
    }
}

}  // namespace core
