// What a program killed outright left of its browsers is removed once that
// program is gone, with the browser still running on it; a live program's
// folders stay, and so does anything that is not a folder of ours named as
// one (a link, a file).
#include "browser/leftovers.h"
#include "core/folder_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A process that lives as long as the object: `sh -c <script> sh <args>`,
// in a process group of its own, which goes with the object: what the
// shell started goes too, even when the shell was killed before it could
// start it under its final name.
class Child {
public:
    explicit Child(const std::string& script, const std::string& arg = "") {
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::execlp("sh", "sh", "-c", script.c_str(), "sh", arg.c_str(), nullptr);
            ::_exit(127);
        }
        if (m_pid > 0) {
            ::setpgid(m_pid, m_pid);  // whichever of the two runs first
            m_group = m_pid;
        }
    }
    ~Child() {
        // Never 0 or -1: those would reach other processes than this child.
        if (m_group > 0) ::kill(-m_group, SIGKILL);
        if (m_pid <= 0) return;
        ::waitpid(m_pid, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return m_pid; }
    // Whether its command line holds `word` whole: the sweep finds a browser
    // only once the exec that names it has happened, which a busy machine
    // may put off for a while after the fork.
    bool runs_with(const std::string& word) const {
        const std::string line = testing_support::read_file("/proc/" + std::to_string(m_pid) + "/cmdline");
        return line.find(std::string(1, '\0') + word + std::string(1, '\0')) != std::string::npos;
    }
    // Ended (and reaped) already.
    bool ended() {
        int status = 0;
        if (m_pid <= 0) return true;
        if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
        m_pid = -1;
        return true;
    }

private:
    pid_t m_pid = -1;
    pid_t m_group = -1;
};

pid_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

std::string profile_name(pid_t pid, int n) {
    return "quelt-agent-browser-" + std::to_string(pid) + "-" + std::to_string(n);
}

// Whether the folder's file system keeps birth times, by which a folder
// renamed after a process began still tells it was made before.
bool keeps_birth_times(const std::string& folder) {
    struct statx st {};
    return ::statx(AT_FDCWD, folder.c_str(), 0, STATX_BTIME, &st) == 0 && (st.stx_mask & STATX_BTIME);
}

TEST(BrowserLeftovers, FoldersOfProgramsThatAreGoneGoWithTheirBrowsers) {
    testing_support::TempDir tmp, elsewhere;
    testing_support::ScopedEnv tmpdir("TMPDIR", tmp.path());
    const std::string marker = testing_support::unique_sleep_argument();
    testing_support::MarkedProcessesKiller killer({marker});

    const pid_t gone = ended_pid();
    // A leftover browser still running on the folder of a program that is gone.
    const std::string dead = tmp.mkdir(profile_name(gone, 0));
    tmp.write(profile_name(gone, 0) + "/Default/Preferences", "{}");
    Child browser("sleep " + marker + "; exit 0", "--user-data-dir=" + dead);
    ASSERT_TRUE(testing_support::wait_for([&] { return browser.runs_with("--user-data-dir=" + dead); }));
    // A program that runs and made its folder after it began.
    Child live("sleep " + marker + "; exit 0");
    const std::string kept = tmp.mkdir(profile_name(live.pid(), 0));
    // This program's own.
    const std::string own = tmp.mkdir(profile_name(::getpid(), 3));
    // Named as leftovers of the program that is gone, but no folder of ours.
    const std::string target = elsewhere.mkdir("target");
    const std::string link = tmp / profile_name(gone, 1);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string file = tmp.write(profile_name(gone, 2), "a file");
    // A folder made before the program that now has its process id began.
    const std::string made_first = tmp.mkdir("made-first");
    const std::string held_first = tmp.mkdir("held-first");
    // Process start times count in clock ticks (10 ms) and folder times lag
    // them: a later start must lie beyond the slack the rule allows.
    const auto made_at = std::chrono::system_clock::now();
    ASSERT_TRUE(testing_support::wait_for([&] {
        return std::chrono::system_clock::now() > made_at + core::FOLDER_CLOCK_SLACK + std::chrono::milliseconds(30);
    }));
    Child later("sleep " + marker + "; exit 0");
    const std::string reused = tmp / profile_name(later.pid(), 0);
    ASSERT_EQ(::rename(made_first.c_str(), reused.c_str()), 0);
    // The same, but held: a live program holds its folders, and a clock set
    // forward since it made one makes the folder look older than the
    // program. The hold decides, not the times.
    Child holder("sleep " + marker + "; exit 0");
    const std::string held = tmp / profile_name(holder.pid(), 0);
    ASSERT_EQ(::rename(held_first.c_str(), held.c_str()), 0);
    core::UniqueFd hold = core::hold_folder(held);
    ASSERT_TRUE(hold);

    browser::browser_remove_leftovers();

    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(testing_support::wait_for([&] { return browser.ended(); })) << "the leftover browser still runs";
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_TRUE(fs::is_directory(own));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_TRUE(fs::is_directory(held)) << "a held folder was taken for a leftover";
    if (keeps_birth_times(tmp.path())) {
        EXPECT_FALSE(fs::exists(reused)) << "a later program's process id kept the folder";
    }
}

// A leftover folder exchanged with a link to an outside folder, again and
// again while the sweep runs: whatever the sweep judged or removes, the
// outside folder keeps every file.
TEST(BrowserLeftovers, ALinkSwappedInForALeftoverNeverTakesWhatItPointsAt) {
    testing_support::TempDir tmp, outside;
    testing_support::ScopedEnv tmpdir("TMPDIR", tmp.path());
    for (int i = 0; i < 20; ++i) outside.write("keep-" + std::to_string(i), "outside");
    outside.mkdir("inner");
    outside.write("inner/keep", "outside");
    const std::string name = profile_name(ended_pid(), 0);
    core::UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    ASSERT_EQ(::symlinkat(outside.path().c_str(), dir.get(), "swap"), 0);

    std::atomic<bool> done{false};
    std::jthread swapper([&] {
        while (!done.load()) (void)::renameat2(dir.get(), name.c_str(), dir.get(), "swap", RENAME_EXCHANGE);
    });
    for (int round = 0; round < 200; ++round) {
        // A fresh leftover with files in it, wherever the last one went.
        const std::string made = "made-" + std::to_string(round);
        if (::mkdirat(dir.get(), made.c_str(), 0700) != 0) continue;
        for (const char* file : {"/a", "/b"}) tmp.write(made + file, "leftover");
        (void)::renameat2(dir.get(), made.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE);
        browser::browser_remove_leftovers();
    }
    done = true;
    swapper.join();

    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(fs::is_regular_file(outside / ("keep-" + std::to_string(i)))) << "keep-" << i;
    EXPECT_TRUE(fs::is_regular_file(outside / "inner/keep"));
}

}  // namespace
