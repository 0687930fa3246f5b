#pragma once
// Starts a browser program so that it dies with this program: the child asks
// for SIGKILL when its parent thread ends, and it is started from one
// thread that lives as long as the program, so only the program's end sends
// that signal.
//
// THREAD-SAFETY: thread-safe; starts are handed to that one thread in turn.
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/expected.h"

namespace browser {

struct SpawnSpec {
    std::string program;            // a path
    std::vector<std::string> args;  // without the program itself
    std::vector<std::string> env;   // "NAME=value" entries, the whole environment
    int stderr_fd = -1;             // -1: standard error goes to /dev/null
    // The DevTools pipe's ends the browser gets as descriptor 3 (it reads
    // commands there) and 4 (it writes replies and events); -1: none.
    int devtools_in = -1;
    int devtools_out = -1;
};

// The child is the leader of a new process group, with standard input and
// output on /dev/null and no other descriptor of this program but the
// DevTools pipe's ends. Fails with
// the system's error text (also when exec itself failed). Blocks briefly.
core::Expected<pid_t> spawn_browser_process(const SpawnSpec& spec);

}  // namespace browser
