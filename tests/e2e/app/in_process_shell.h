#pragma once
// Runs the real shell inside the test program, on a thread of its own (which
// becomes the shell's main thread), so a test can open windows on the
// private desktop and drive their pages through evaluation.
#include <chrono>
#include <string>
#include <thread>

#include "core/expected.h"
#include "core/json.h"
#include "shell/shell.h"
#include "support/wait.h"

namespace testing_support {

class InProcessShell {
public:
    ~InProcessShell() { stop(); }

    // Starts shell::run with `config`; returns once its setup hook ran.
    core::Expected<void> start(shell::AppConfig config, std::chrono::milliseconds limit = kWaitLimit);
    void stop();

    // Evaluates `script` (statements allowed) in the top frame of window
    // `label`; its completion value as JSON (undefined reads as null).
    core::Expected<core::Json> eval(const std::string& label, const std::string& script,
                                    std::chrono::milliseconds limit = kWaitLimit);
    // Polls `condition` until it evaluates to true.
    bool wait_true(const std::string& label, const std::string& condition,
                   std::chrono::milliseconds limit = kWaitLimit);
    // Loads `url` into `label` (creating the window when `spec` is given)
    // and waits until the page has loaded.
    core::Expected<void> load(const std::string& label, const std::string& url);

    struct Answer {
        bool ok = false;
        core::Json value;   // when ok
        std::string error;  // when not
    };
    // Calls `command` through the page API of `label` with `args_js` (a
    // JavaScript expression) and waits for the promise to settle.
    core::Expected<Answer> invoke(const std::string& label, const std::string& command, const std::string& args_js);

private:
    std::thread m_thread;
    bool m_running = false;
    int m_next_call = 1;
};

}  // namespace testing_support
