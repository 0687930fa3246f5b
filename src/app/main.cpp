#include <cstdio>
#include <cstdlib>

#include "app/startup.h"
#include "shell/shell.h"

int main() {
    shell::say_why_on_abort();
    // A session that ends while the program starts ends it in order too.
    shell::take_end_requests();
    int status = app::run();
    // Tool calls, the bridge loop and other workers may still be running on
    // the program's states; ending here without static destructors keeps
    // them from being torn down under those threads. The exit routine has
    // already done the work that must happen at exit.
    std::fflush(nullptr);
    std::_Exit(status);
}
