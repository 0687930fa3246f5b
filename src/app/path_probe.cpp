/*
 * Runs the user's login shell on a helper thread to read its PATH, waiting no longer than a time
 * limit. run_shell does the work on that thread and sends a LoginShellOutcome through a OneShot.
 * login_shell_path waits for it, checks it and trims the output, and adopt_login_path sets PATH
 * from the result.
 */
#include "app/path_probe.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/process.h"
#include "core/runtime.h"
#include "core/text.h"

namespace app {

namespace {

LoginShellOutcome run_shell(const std::string& shell) {
    LoginShellOutcome outcome;
    auto pipe = core::make_pipe();
    if (!pipe) {
        outcome.start_error = core::last_os_error();
        return outcome;
    }
    auto spawned = core::spawn_process(shell, {"-lc", std::string(PROBE_COMMAND)}, pipe->write.get());
    const pid_t pid = spawned.pid;
    // The parent's write end is closed right after the spawn, so the read loop sees end of file
    // once the shell and anything it left running close theirs.
    pipe->write.reset();
    if (spawned.error != 0) {
        outcome.start_error = core::os_error(spawned.error);
        return outcome;
    }
    outcome.started = true;
    char buf[4096];
    for (;;) {
        ssize_t n = read(pipe->read.get(), buf, sizeof buf);
        if (n > 0) {
            outcome.output.append(buf, static_cast<size_t>(n));
            continue;
        }
        // An interrupted read retries; end of file or any other error ends the output.
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    pipe->read.reset();
    int status = 0;
    // Retried on EINTR so the child is always reaped.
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

std::optional<std::string> login_shell_path(const std::string& shell, core::Clock& clock, core::Clock::Duration limit) {
    auto reply = core::OneShot<LoginShellOutcome>::make();
    // The thread holds its own reference to reply, so the outcome still has somewhere to go after
    // this function has returned on a time-out.
    if (!core::spawn("login-path", [shell, reply] { probe_login_path(shell, reply); })) return std::nullopt;
    std::optional<LoginShellOutcome> outcome;
    auto status = reply->wait_until(outcome, clock.now() + limit, clock);
    reply->close();  // a late outcome is dropped
    if (status != core::WaitStatus::Value || !outcome) return std::nullopt;
    if (!outcome->started || !outcome->exited_normally || outcome->exit_status != 0) return std::nullopt;
    // Surrounding whitespace is trimmed; output with no "/", such as an empty PATH, is refused.
    std::string text(core::trim(core::lossy_utf8(outcome->output)));
    if (text.find('/') == std::string::npos) return std::nullopt;
    return text;
}

void adopt_login_path(core::Clock::Duration limit) {
    // Any failure leaves PATH as it was; on success setenv overwrites the existing value.
    if (auto path = login_shell_path(login_shell_program(), core::real_clock(), limit))
        setenv("PATH", path->c_str(), 1);
}

}  // namespace app
