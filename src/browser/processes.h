#pragma once
// A started browser process and its end; the registry of the browsers this
// program started (process id, which is also the process group id, to
// profile folder; the program owns one among its states), and the clean-up
// the exit handler runs over it.
//
// THREAD-SAFETY: the registry and the free functions are thread-safe; the
// registry's lock is held only while its map changes. A BrowserProcess is
// used by its one owner.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/fd.h"
#include "core/group_guard.h"

namespace browser {

class BrowserProcesses;

// This program's holds on a browser's profile and temporary folder
// (core/folder_owner.h): while they last, no sweep of another program
// takes the folders for leftovers. Let go of once the folders are removed.
struct BrowserFolderHolds {
    core::UniqueFd profile;
    core::UniqueFd temp;
};

// One started browser, the leader of its own process group, started by the
// guarded starter so that it ends with this program. Letting go of it kills
// the group (only while the browser is unreaped, so a reused process id is
// never hit), takes it out of the registry and leaves the reaping, the
// leftover kill and the profile folder's removal to a clean-up thread.
class BrowserProcess {
public:
    BrowserProcess() = default;
    // `registry` lists it until it ends (none: nowhere).
    BrowserProcess(std::shared_ptr<core::GuardedProcess> process, std::string profile,
                   std::shared_ptr<BrowserProcesses> registry = nullptr, BrowserFolderHolds holds = {});
    BrowserProcess(BrowserProcess&& other) noexcept;
    BrowserProcess& operator=(BrowserProcess&& other) noexcept;
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;
    ~BrowserProcess();

    pid_t pid() const { return m_pid; }
    const std::string& profile() const { return m_profile; }

    enum class State { Running, Exited, Unknown };
    // Asks without waiting whether the browser has exited (reaping it when
    // it has). Unknown when the question itself failed.
    State poll();
    // How the browser ended, as "exit status: N" or "signal: N (NAME)";
    // meaningful after poll() said Exited.
    std::string exit_text() const;

    // Ends the process now, as letting go of it would.
    void end();

private:
    pid_t m_pid = 0;
    std::shared_ptr<core::GuardedProcess> m_process;
    std::shared_ptr<BrowserProcesses> m_registry;
    bool m_reaped = false;
    int m_status = 0;
    std::string m_profile;
    std::shared_ptr<BrowserFolderHolds> m_holds;
};

class BrowserProcesses {
public:
    struct Entry {
        std::string profile;
        // Kills go through it when there is one, else to the group by id.
        std::shared_ptr<core::GuardedProcess> process;
    };
    void insert(int32_t pid, std::string profile, std::shared_ptr<core::GuardedProcess> process = nullptr);
    void remove(int32_t pid);
    // Empties the registry and returns what it held.
    std::vector<std::pair<int32_t, Entry>> take_all();
    size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<int32_t, Entry> m_by_pid;
};

// Sends SIGKILL to every process but this one whose command line holds the
// argument "--user-data-dir=<profile>" (followed by NUL, a space or the end,
// so the browser of "...-1" never takes the one of "...-10" with it).
// Unreadable processes are skipped, failed kills ignored. Blocks (reads
// /proc). The clean-up after one browser and the exit routine find the
// browser's processes so, by its profile, not by the group guard's
// membership (core/call_members.h): that tells what the calls started from
// the rest, one browser's processes from another's not at all, and its
// kill would take every call's.
void browser_kill_leftovers(const std::string& profile);
// Whether a /proc cmdline (NUL-separated, or rewritten with spaces) holds
// that argument.
bool cmdline_names_profile(std::string_view cmdline, std::string_view profile);

// Removes the profile folder, up to 20 attempts 250 ms apart. Blocks.
void browser_remove_profile(const std::string& profile, core::Clock& clock = core::real_clock());

// The browser's own short temporary folder that goes with a profile folder:
// "/tmp/quelt-agent-tmp-<pid>-<n>" for ".../quelt-agent-browser-<pid>-<n>".
std::string browser_private_temp(const std::string& profile);
// Removes that folder when it is ours (never through a link). Blocks.
void browser_remove_private_temp(const std::string& profile);

// Waits up to `limit` for the clean-up threads still running; true when
// none is left. The exit routine gives them about two seconds.
bool browser_wait_cleanups(core::Clock::Duration limit);

// Removes a folder with everything in it, up to `attempts` times, `pause`
// apart; stops early on success or once the folder is gone. Blocks.
void remove_folder_retrying(const std::string& path, int attempts, core::Clock::Duration pause,
                            core::Clock& clock = core::real_clock());

// The exit routine: empties the registry, kills every browser's process group
// (all first), then per browser kills leftovers and removes its profile
// folder (8 attempts, 100 ms apart) and its temporary folder. Blocks.
void browser_shutdown_all(BrowserProcesses& registry, core::Clock& clock = core::real_clock());

}  // namespace browser
