#pragma once
// What the connect task and the watchdog ask of window "main". The shell's
// window operations sit behind this interface so that the rules built on
// them run against a recording stand-in in tests.
//
// THREAD-SAFETY: every member may be called from any thread; the shell
// carries the work out on the main thread. `eval`'s callback runs on the main
// thread.
#include <functional>
#include <string>

#include "core/expected.h"

namespace app {

class MainWindowPort {
public:
    virtual ~MainWindowPort() = default;
    virtual bool exists() = 0;
    virtual core::Expected<bool> is_visible() = 0;
    virtual core::Expected<bool> is_minimized() = 0;
    virtual core::Expected<bool> is_focused() = 0;
    virtual core::Expected<void> navigate(const std::string& url) = 0;
    // Ends the page's web process when it stopped answering, so the next
    // navigate can load. Nothing by default (stand-ins).
    virtual void end_unresponsive_page() {}
    // The address the window shows now.
    virtual core::Expected<std::string> url() = 0;
    // Evaluates `script` in the page; `done` gets the result or the error.
    virtual core::Expected<void> eval(const std::string& script,
                                      std::function<void(core::Expected<std::string>)> done) = 0;
};

// Window "main" of the running shell.
MainWindowPort& shell_main_window();

}  // namespace app
