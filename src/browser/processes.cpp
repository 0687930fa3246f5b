#include "browser/processes.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/text.h"

namespace browser {

void BrowserProcesses::insert(int32_t pid, std::string profile) {
    std::lock_guard lock(m_mutex);
    m_by_pid.insert_or_assign(pid, std::move(profile));
}

void BrowserProcesses::remove(int32_t pid) {
    std::lock_guard lock(m_mutex);
    m_by_pid.erase(pid);
}

std::vector<std::pair<int32_t, std::string>> BrowserProcesses::take_all() {
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<int32_t, std::string>> entries(m_by_pid.begin(), m_by_pid.end());
    m_by_pid.clear();
    return entries;
}

size_t BrowserProcesses::size() const {
    std::lock_guard lock(m_mutex);
    return m_by_pid.size();
}

BrowserProcesses& browser_processes() {
    static BrowserProcesses registry;
    return registry;
}

void browser_kill_leftovers(const std::string& profile) {
    const std::string needle = core::lossy_utf8(profile);
    const pid_t self = getpid();
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        int32_t pid = 0;
        auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (err != std::errc() || end != name.data() + name.size() || pid == self) continue;
        auto [read, why] = core::read_regular_file("/proc/" + name + "/cmdline", 1 << 20);
        (void)why;
        if (!read) continue;
        if (core::lossy_utf8(read->bytes).find(needle) == std::string::npos) continue;
        (void)kill(pid, SIGKILL);
    }
}

void remove_folder_retrying(const std::string& path, int attempts, core::Clock::Duration pause, core::Clock& clock) {
    for (int i = 0; i < attempts; ++i) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (!ec) return;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return;  // gone after all
        if (i + 1 < attempts) clock.sleep_for(pause);
    }
}

void browser_shutdown_all(core::Clock& clock) {
    auto entries = browser_processes().take_all();
    for (const auto& [pid, profile] : entries)
        if (pid > 0) (void)kill(-pid, SIGKILL);
    for (const auto& [pid, profile] : entries) {
        browser_kill_leftovers(profile);
        remove_folder_retrying(profile, 8, std::chrono::milliseconds(100), clock);
    }
}

}  // namespace browser
