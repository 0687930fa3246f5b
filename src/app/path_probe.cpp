#include "app/path_probe.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/text.h"

extern char** environ;

namespace app {

namespace {

LoginShellOutcome run_shell(const std::string& shell) {
    LoginShellOutcome outcome;
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        outcome.start_error = core::last_os_error();
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::string arg0 = shell, arg1 = "-lc", arg2(PROBE_COMMAND);
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, shell.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        outcome.start_error = core::os_error(rc);
        return outcome;
    }
    outcome.started = true;
    char buf[4096];
    for (;;) {
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n > 0) {
            outcome.output.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.exited_normally = WIFEXITED(status);
    outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}  // namespace

void probe_login_path(const std::string& shell, const std::shared_ptr<core::OneShot<LoginShellOutcome>>& reply) {
    reply->send(run_shell(shell));
}

std::string login_shell_program() {
    const char* shell = std::getenv("SHELL");
    if (!shell || !core::is_valid_utf8(shell)) return "/bin/sh";
    return shell;
}

std::optional<std::string> login_shell_path(const std::string& shell, core::Clock& clock,
                                            core::Clock::Duration limit) {
    auto reply = core::OneShot<LoginShellOutcome>::make();
    std::thread([shell, reply] { probe_login_path(shell, reply); }).detach();
    std::optional<LoginShellOutcome> outcome;
    auto status = reply->wait_until(outcome, clock.now() + limit, clock);
    reply->close();  // a late outcome is dropped
    if (status != core::WaitStatus::Value || !outcome) return std::nullopt;
    if (!outcome->started || !outcome->exited_normally || outcome->exit_status != 0) return std::nullopt;
    std::string text(core::trim(core::lossy_utf8(outcome->output)));
    if (text.find('/') == std::string::npos) return std::nullopt;
    return text;
}

void adopt_login_path() {
    if (auto path = login_shell_path(login_shell_program())) setenv("PATH", path->c_str(), 1);
}

}  // namespace app
