/*
 * Keeps track of browser processes and cleans up after them. A BrowserProcesses registry maps each
 * live browser's pid to its profile folder and process guard. BrowserProcess owns one browser:
 * ending it kills its process group, drops it from the registry and hands the waiting, the killing
 * of leftovers and the folder removal to a detached thread counted in g_cleanups.
 * browser_shutdown_all does the same for everything still registered and then waits briefly for
 * those counted threads.
 */
#include "browser/processes.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <thread>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>

#include <fmt/format.h>

#include "core/file_stat.h"
#include "core/fs.h"
#include "core/group_guard.h"
#include "core/text.h"
#include "core/threads.h"

namespace browser {

void BrowserProcesses::insert(int32_t pid, std::string profile, std::shared_ptr<core::GuardedProcess> process) {
    std::lock_guard lock(m_mutex);
    // A reused pid replaces the old entry.
    m_by_pid.insert_or_assign(pid, Entry{std::move(profile), std::move(process)});
}

void BrowserProcesses::remove(int32_t pid) {
    std::lock_guard lock(m_mutex);
    m_by_pid.erase(pid);
}

// Empties the registry under the lock, so a later remove of a taken pid does nothing.
std::vector<std::pair<int32_t, BrowserProcesses::Entry>> BrowserProcesses::take_all() {
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<int32_t, Entry>> entries(m_by_pid.begin(), m_by_pid.end());
    m_by_pid.clear();
    return entries;
}

size_t BrowserProcesses::size() const {
    std::lock_guard lock(m_mutex);
    return m_by_pid.size();
}

bool cmdline_names_profile(std::string_view cmdline, std::string_view profile) {
    const std::string needle = "--user-data-dir=" + std::string(profile);
    size_t pos = 0;
    while ((pos = cmdline.find(needle, pos)) != std::string_view::npos) {
        size_t end = pos + needle.size();
        // /proc cmdline separates arguments with NUL. The match must be bounded by the start, the
        // end, a NUL or a space: profile /tmp/p matches "--user-data-dir=/tmp/p\0" but not
        // "--user-data-dir=/tmp/p2", since '2' follows.
        bool starts = pos == 0 || cmdline[pos - 1] == '\0' || cmdline[pos - 1] == ' ';
        bool ends = end == cmdline.size() || cmdline[end] == '\0' || cmdline[end] == ' ';
        if (starts && ends) return true;
        ++pos;
    }
    return false;
}

void browser_kill_leftovers(const std::string& profile) {
    // Both sides go through lossy_utf8 so that they compare in the same form.
    const std::string folder = core::lossy_utf8(profile);
    const pid_t self = getpid();
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        int32_t pid = 0;
        auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only all-digit names are processes; this program's own pid is skipped.
        if (err != std::errc() || end != name.data() + name.size() || pid == self) continue;
        // Reads at most 1 MiB. A process that exited or cannot be read is skipped.
        auto [read, why] = core::read_regular_file("/proc/" + name + "/cmdline", 1 << 20);
        (void)why;
        if (!read) continue;
        if (!cmdline_names_profile(core::lossy_utf8(read->bytes), folder)) continue;
        (void)kill(pid, SIGKILL);
    }
}

// Returns on the first success, or once the path no longer exists even if removal reported an
// error. Pauses only between attempts, not after the last.
void remove_folder_retrying(const std::string& path, int attempts, core::Clock::Duration pause, core::Clock& clock) {
    for (int i = 0; i < attempts; ++i) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (!ec) return;
        // Not followed through links, so a link left at the path counts as still present.
        if (!core::file_stat(path, core::FollowLinks::No)) return;  // gone after all
        if (i + 1 < attempts) clock.sleep_for(pause);
    }
}

namespace {

// Clean-up threads still running, so the exit can give them a moment.
std::mutex g_cleanup_mutex;
std::condition_variable g_cleanup_cv;
int g_cleanups = 0;

void cleanup(core::GuardedProcess& process, bool reaped, const std::string& profile) {
    // Waited for here, after the kill, so that nothing of it is left running
    // when its folders go.
    if (!reaped) (void)process.wait();
    // Runs after the wait, so that the browser is gone before processes still naming its profile
    // are killed.
    browser_kill_leftovers(profile);
    // The temporary folder first: a profile folder that is gone says the
    // clean-up is done.
    browser_remove_private_temp(profile);
    browser_remove_profile(profile);
    // A guard the browser killed left what it had started to this program.
    core::reap_orphans();
}

}  // namespace

// The holds are kept in a shared_ptr so that the cleanup job can carry them past the object's
// life.
BrowserProcess::BrowserProcess(std::shared_ptr<core::GuardedProcess> process, std::string profile,
                               std::shared_ptr<BrowserProcesses> registry, BrowserFolderHolds holds)
    : m_pid(process->pid()),
      m_process(std::move(process)),
      m_registry(std::move(registry)),
      m_profile(std::move(profile)),
      m_holds(std::make_shared<BrowserFolderHolds>(std::move(holds))) {}

// The source's pid becomes 0 and its process pointer empty, so its destructor's end() returns at
// once.
BrowserProcess::BrowserProcess(BrowserProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, 0)),
      m_process(std::move(other.m_process)),
      m_registry(std::move(other.m_registry)),
      m_reaped(other.m_reaped),
      m_status(other.m_status),
      m_profile(std::move(other.m_profile)),
      m_holds(std::move(other.m_holds)) {}

BrowserProcess& BrowserProcess::operator=(BrowserProcess&& other) noexcept {
    if (this != &other) {
        // The browser this object owned is ended first so it is not lost when the fields are
        // overwritten.
        end();
        m_pid = std::exchange(other.m_pid, 0);
        m_process = std::move(other.m_process);
        m_registry = std::move(other.m_registry);
        m_reaped = other.m_reaped;
        m_status = other.m_status;
        m_profile = std::move(other.m_profile);
        m_holds = std::move(other.m_holds);
    }
    return *this;
}

BrowserProcess::~BrowserProcess() { end(); }

BrowserProcess::State BrowserProcess::poll() {
    if (!m_process) return State::Unknown;
    if (m_reaped) return State::Exited;
    // No status means still running; -1 means the wait failed. A real status is stored, and later
    // calls answer Exited without waiting again.
    auto status = m_process->try_wait();
    if (!status) return State::Running;
    if (*status == -1) return State::Unknown;
    m_reaped = true;
    m_status = *status;
    return State::Exited;
}

// Meaningful only after poll returned Exited; m_status is never set otherwise. Signal 9 gives
// "signal: 9 (SIGKILL)".
std::string BrowserProcess::exit_text() const {
    if (WIFSIGNALED(m_status)) {
        int sig = WTERMSIG(m_status);
        const char* name = sigabbrev_np(sig);
        return name ? fmt::format("signal: {} (SIG{})", sig, name) : fmt::format("signal: {}", sig);
    }
    return fmt::format("exit status: {}", WEXITSTATUS(m_status));
}

void BrowserProcess::end() {
    if (!m_process) return;
    // Members are moved out first so that a second end(), or the destructor after it, does
    // nothing.
    const pid_t pid = std::exchange(m_pid, 0);
    std::shared_ptr<core::GuardedProcess> process = std::move(m_process);
    std::string profile = std::move(m_profile);
    if (!m_reaped) process->kill_group();
    if (auto registry = std::exchange(m_registry, nullptr)) registry->remove(pid);
    {
        // Counted before the thread starts, so browser_wait_cleanups cannot see zero while this
        // job is pending.
        std::lock_guard lock(g_cleanup_mutex);
        ++g_cleanups;
    }
    // The holds go with the job, after the folders.
    auto job = [process, reaped = m_reaped, profile, holds = std::move(m_holds)] {
        core::SignalStack signal_stack;
        cleanup(*process, reaped, profile);
        {
            std::lock_guard lock(g_cleanup_mutex);
            --g_cleanups;
        }
        g_cleanup_cv.notify_all();
    };
    try {
        std::thread(job).detach();
    } catch (...) {
        job();  // no thread to be had: clean up on the caller's
    }
}

void browser_remove_profile(const std::string& profile, core::Clock& clock) {
    // Up to 20 attempts 250 ms apart: at most 4.75 s of pauses.
    remove_folder_retrying(profile, 20, std::chrono::milliseconds(250), clock);
}

std::string browser_private_temp(const std::string& profile) {
    constexpr std::string_view prefix = "quelt-agent-browser-";
    std::string name = std::filesystem::path(profile).filename().string();
    // A profile folder named with the prefix followed by abc gives a temp folder named with the
    // other prefix followed by abc.
    if (name.starts_with(prefix)) name.erase(0, prefix.size());
    return "/tmp/quelt-agent-tmp-" + name;
}

void browser_remove_private_temp(const std::string& profile) {
    const std::string temp = browser_private_temp(profile);
    auto st = core::file_stat(temp, core::FollowLinks::No);
    // Removes the temp folder only when it is a real directory owned by this user, not a link or
    // someone else's folder.
    if (!st || st->kind != core::FileKind::Directory || st->owner != geteuid()) return;
    remove_folder_retrying(temp, 8, std::chrono::milliseconds(100));
}

bool browser_wait_cleanups(core::Clock::Duration limit) {
    std::unique_lock lock(g_cleanup_mutex);
    // True when all cleanup threads finished within the limit.
    return g_cleanup_cv.wait_for(lock, limit, [] { return g_cleanups == 0; });
}

void browser_shutdown_all(BrowserProcesses& registry, core::Clock& clock) {
    auto entries = registry.take_all();
    // All process groups are killed before any folder work, so every browser is already dying
    // while the slower removals run. An entry without a guard is killed by its pid taken as a
    // process group.
    for (const auto& [pid, entry] : entries)
        if (entry.process)
            entry.process->kill_group();
        else if (pid > 0)
            (void)kill(-pid, SIGKILL);
    for (const auto& [pid, entry] : entries) {
        browser_kill_leftovers(entry.profile);
        browser_remove_private_temp(entry.profile);
        remove_folder_retrying(entry.profile, 8, std::chrono::milliseconds(100), clock);
    }
    // Browsers closed just before the exit are still being cleaned up on
    // their own threads; without a short wait their folders stay behind.
    (void)browser_wait_cleanups(std::chrono::seconds(2));
}

}  // namespace browser
