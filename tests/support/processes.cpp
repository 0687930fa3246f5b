/*
 * Finds processes in /proc by an exact command-line argument, tells live ones from zombies, and
 * kills them by marker. processes_with_argument relies on process_dead, and both rely on read_file
 * giving an empty string for a file it cannot open.
 */
#include "support/processes.h"

#include <atomic>
#include <filesystem>

#include <signal.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace testing_support {

std::string unique_sleep_argument() {
    static std::atomic<unsigned> next = 0;
    // The atomic counter keeps two calls apart, even on different threads; the pid keeps separate
    // test processes apart.
    return "1802." + std::to_string(::getpid()) + "0" + std::to_string(++next);
}

std::vector<pid_t> processes_with_argument(const std::string& marker) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Skips /proc entries such as "self" that are not a pid.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        std::string cmdline = read_file("/proc/" + name + "/cmdline");
        bool carries = false;
        for (size_t at = 0; at < cmdline.size() && !carries;) {
            size_t end = cmdline.find('\0', at);
            if (end == std::string::npos) end = cmdline.size();
            // cmdline holds the arguments separated by NUL bytes, so a match needs a whole
            // argument equal to the marker, not a part of one.
            carries = cmdline.compare(at, end - at, marker) == 0;
            at = end + 1;
        }
        if (carries && !process_dead(pid)) found.push_back(pid);
    }
    return found;
}

bool process_dead(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    // rfind is used because the name in parentheses may itself hold ')'; the state follows it
    // after one space. In "123 (sleep) Z ...", close is 10 and the state at 12 is "Z". An empty
    // read means the process is gone.
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

MarkedProcessesKiller::~MarkedProcessesKiller() {
    for (const auto& marker : m_markers)
        for (pid_t pid : processes_with_argument(marker)) ::kill(pid, SIGKILL);
}

}  // namespace testing_support
