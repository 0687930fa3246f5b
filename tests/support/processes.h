#pragma once
// Test helpers for processes a test cannot reach by pid: those that left
// their process group or session, found by a marker among their arguments.
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

// A `sleep` argument that also names the process: about half an hour, far
// longer than any wait of a test for its end, and unique to this test
// process and call ("1802.<pid>0<n>").
std::string unique_sleep_argument();

// The live processes (not zombies) that have `marker` as one of their
// arguments.
std::vector<pid_t> processes_with_argument(const std::string& marker);

// Gone, or a zombie waiting for whoever adopted it to reap it.
bool process_dead(pid_t pid);

// Kills, on every way out of a scope, whatever still carries its markers.
class MarkedProcessesKiller {
public:
    explicit MarkedProcessesKiller(std::vector<std::string> markers) : m_markers(std::move(markers)) {}
    ~MarkedProcessesKiller();
    MarkedProcessesKiller(const MarkedProcessesKiller&) = delete;
    MarkedProcessesKiller& operator=(const MarkedProcessesKiller&) = delete;

private:
    std::vector<std::string> m_markers;
};

}  // namespace testing_support
