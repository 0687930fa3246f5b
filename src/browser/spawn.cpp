/*
 * Starts a browser by fork and exec, always from one dedicated thread that never ends. The child's
 * stdin and stdout go to /dev/null, its stderr to the given descriptor or /dev/null, and the
 * optional DevTools pipes to descriptors 3 and 4. The child reports any setup or exec failure as
 * its errno through a close-on-exec pipe. End of file on that pipe means the exec succeeded; a
 * whole int means it failed, and the child is then reaped. spawn_browser_process hands the job to
 * that thread and blocks until it is done.
 */
#include "browser/spawn.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <linux/close_range.h>
#include <mutex>
#include <optional>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/text.h"

namespace browser {

namespace {

// The thread that forks every browser. PR_SET_PDEATHSIG fires when the
// forking *thread* ends, so it must be one that never does.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();  // never destroyed: the thread must outlive everything
        return *spawner;
    }
    // Queues the job and blocks the caller until the spawner thread has run it; an exception from
    // the job is rethrown here through the future.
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
            pthread_setname_np(pthread_self(), "browser-spawn");
            for (;;) {
                std::packaged_task<void()> job;
                {
                    std::unique_lock lock(m_mutex);
                    // The thread sleeps until a job arrives and runs jobs one at a time in the
                    // order queued; it is detached and loops forever.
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

core::Expected<pid_t> fork_exec(const SpawnSpec& spec) {
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // The pipe and /dev/null are opened close-on-exec; the child reaches them only through the
    // copies it places on 0 to 4.
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return core::fail(core::last_os_error());
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        close(null_fd);
        return core::fail(core::os_error(e));
    }
    // The parent's pid is read before the fork, so the child can tell that the parent died before
    // PR_SET_PDEATHSIG took hold.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(null_fd);
        close(report[0]);
        close(report[1]);
        return core::fail(core::os_error(e));
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);  // the program ended during the fork
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        // Ignored signal dispositions and the signal mask survive exec, so both are reset to their
        // defaults for the browser.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
        // Every descriptor the child places is first lifted above 4, so
        // that placing one never closes another (any of them may be 0 to 4).
        // The lifted copies close at exec.
        auto lift = [](int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 5); };
        const int report_fd = lift(report[1]);
        const int null_hi = lift(null_fd);
        const int err_hi = lift(spec.stderr_fd >= 0 ? spec.stderr_fd : null_fd);
        const int in_hi = lift(spec.devtools_in);
        const int out_hi = lift(spec.devtools_out);
        // A DevTools descriptor given as negative is skipped; one that is given but cannot be
        // lifted counts as a failure.
        bool placed = report_fd >= 0 && null_hi >= 0 && err_hi >= 0 && (spec.devtools_in < 0 || in_hi >= 0) &&
                      (spec.devtools_out < 0 || out_hi >= 0);
        placed = placed && dup2(null_hi, 0) >= 0 && dup2(null_hi, 1) >= 0 && dup2(err_hi, 2) >= 0;
        if (placed && in_hi >= 0) placed = dup2(in_hi, 3) >= 0;
        if (placed && out_hi >= 0) placed = dup2(out_hi, 4) >= 0;
        if (!placed) {
            int e = errno;
            (void)!write(report_fd >= 0 ? report_fd : report[1], &e, sizeof e);
            _exit(127);
        }
        // No other descriptor of the program reaches the browser.
        syscall(SYS_close_range, in_hi >= 0 || out_hi >= 0 ? 5u : 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        execve(argv[0], argv.data(), envp.data());
        int e = errno;
        (void)!write(report_fd, &e, sizeof e);
        _exit(127);
    }
    close(null_fd);
    close(report[1]);
    int child_errno = 0;
    ssize_t n;
    // The read returns 0 once the exec closes the write end, or once the child exits; it returns
    // the errno if the child wrote one. EINTR is retried.
    do {
        n = read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == sizeof child_errno) {
        // The failed child has already exited with 127; waiting reaps it so it does not linger as
        // a zombie.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return core::fail(core::os_error(child_errno));
    }
    return pid;
}

}  // namespace

core::Expected<pid_t> spawn_browser_process(const SpawnSpec& spec) {
    std::optional<core::Expected<pid_t>> result;
    // run returns only after the job has run, so result is set before it is read.
    Spawner::instance().run([&] { result.emplace(fork_exec(spec)); });
    return std::move(*result);
}

}  // namespace browser
