#pragma once
// Adopting the PATH of the user's login shell: desktop launchers often start
// the program with a bare PATH, while the tools must find what the user's
// terminal finds.
//
// THREAD-SAFETY: adopt_login_path changes the environment; call it before any
// other thread of the program starts. The rest may run on any thread.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/runtime.h"

namespace app {

// What running the login shell gave: a start failure, or how it ended and
// everything it wrote to standard output.
struct LoginShellOutcome {
    bool started = false;
    std::string start_error;
    bool exited_normally = false;  // false: killed by a signal
    int exit_status = 0;
    std::string output;
};

// The second argument given to the shell after "-lc".
inline constexpr std::string_view PROBE_COMMAND = R"(printf %s "$PATH")";
inline constexpr std::chrono::seconds PROBE_LIMIT{4};

// Body of the probe thread: runs `shell` with "-lc" and PROBE_COMMAND (input
// and error output on the null device), waits for it, and sends the outcome.
// A receiver that is gone drops it.
void probe_login_path(const std::string& shell, const std::shared_ptr<core::OneShot<LoginShellOutcome>>& reply);

// The shell program to ask: SHELL, or "/bin/sh" when SHELL is unset or not
// valid UTF-8 (a set but empty SHELL is kept and then fails to start).
std::string login_shell_program();

// The PATH the login shell reports, or nothing (time-out after `limit`, start
// failure, non-zero status, a signal, output without "/"). The probe thread is
// detached; a late outcome is dropped. Errors starting the thread are thrown
// as std::system_error.
std::optional<std::string> login_shell_path(const std::string& shell, core::Clock& clock = core::real_clock(),
                                            core::Clock::Duration limit = PROBE_LIMIT);

// Start-up step: sets PATH from the login shell when the probe succeeds
// within `limit`.
void adopt_login_path(core::Clock::Duration limit = PROBE_LIMIT);

}  // namespace app
