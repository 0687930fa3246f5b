#pragma once
// The registry of the browsers this program started (process id, which is
// also the process group id, to profile folder), and the clean-up the exit
// handler runs over it.
//
// THREAD-SAFETY: thread-safe; the registry's lock is held only while its map
// changes.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace browser {

class BrowserProcesses {
public:
    void insert(int32_t pid, std::string profile);
    void remove(int32_t pid);
    // Empties the registry and returns what it held.
    std::vector<std::pair<int32_t, std::string>> take_all();
    size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<int32_t, std::string> m_by_pid;
};

// The process-wide registry, made empty on first use.
BrowserProcesses& browser_processes();

// Sends SIGKILL to every process but this one whose command line contains the
// profile folder's path. Unreadable processes are skipped, failed kills
// ignored. Blocks (reads /proc).
void browser_kill_leftovers(const std::string& profile);

// Removes a folder with everything in it, up to `attempts` times, `pause`
// apart; stops early on success or once the folder is gone. Blocks.
void remove_folder_retrying(const std::string& path, int attempts, core::Clock::Duration pause,
                            core::Clock& clock = core::real_clock());

// The exit routine: empties the registry, kills every browser's process group
// (all first), then per browser kills leftovers and removes its profile
// folder (8 attempts, 100 ms apart). Blocks.
void browser_shutdown_all(core::Clock& clock = core::real_clock());

}  // namespace browser
