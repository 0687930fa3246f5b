/*
 * Binds the MainWindowPort interface to the shell's window calls, each aimed at the window named
 * "main". shell_main_window returns one function-local instance made on first use, so every caller
 * shares it; the class keeps no state of its own.
 */
#include "app/window_port.h"

#include "shell/shell.h"

namespace app {

namespace {

constexpr const char* MAIN = "main";

class ShellMainWindow final : public MainWindowPort {
public:
    bool exists() override { return shell::window_exists(MAIN); }
    core::Expected<bool> is_visible() override { return shell::window_is_visible(MAIN); }
    core::Expected<bool> is_minimized() override { return shell::window_is_minimized(MAIN); }
    core::Expected<bool> is_focused() override { return shell::window_is_focused(MAIN); }
    core::Expected<void> navigate(const std::string& url) override { return shell::window_navigate(MAIN, url); }
    // The shell's result is dropped, since the interface returns nothing here.
    void end_unresponsive_page() override { (void)shell::window_end_page(MAIN); }
    core::Expected<std::string> url() override { return shell::window_url(MAIN); }
    core::Expected<void> eval(const std::string& script,
                              std::function<void(core::Expected<std::string>)> done) override {
        return shell::window_eval(MAIN, script, std::move(done));
    }
};

}  // namespace

MainWindowPort& shell_main_window() {
    static ShellMainWindow window;
    return window;
}

}  // namespace app
