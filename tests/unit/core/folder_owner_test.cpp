// Whether the program that named a folder by its process id may still run:
// a process id that went to a later program does not keep the folder, nor
// one whose process has ended, and the time a folder was made is read
// from the folder itself, never through a link.
#include "core/folder_owner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A process of another program that lives as long as the object.
class Sleeper {
public:
    Sleeper() {
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execlp("sleep", "sleep", "600", nullptr);
            ::_exit(127);
        }
    }
    ~Sleeper() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// A process id whose process has ended and was reaped.
pid_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(FolderOwner, OnlyAProcessThatMayHaveMadeTheFolderKeepsIt) {
    const core::WallTime before = std::chrono::system_clock::now();
    Sleeper sleeper;
    ASSERT_GT(sleeper.pid(), 0);
    const core::WallTime long_ago = before - 24h;

    // An ended process that nobody reaped yet runs nothing either.
    const pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    ASSERT_GT(zombie, 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, id_t(zombie), &info, WEXITED | WNOWAIT), 0);

    const struct {
        const char* name;
        pid_t pid;
        core::WallTime made;
        core::FolderOwner owner;
    } cases[] = {
        {"made after the process began", sleeper.pid(), std::chrono::system_clock::now() + 1s,
         core::FolderOwner::Running},
        // The id went to a later program, which is no quelt-agent.
        {"made before the process began", sleeper.pid(), before - 1s, core::FolderOwner::Gone},
        {"an ended process", ended_pid(), long_ago, core::FolderOwner::Gone},
        {"an ended process not yet reaped", zombie, std::chrono::system_clock::now(), core::FolderOwner::Gone},
        {"this process, made now", ::getpid(), std::chrono::system_clock::now(), core::FolderOwner::Running},
        {"no process id", 0, long_ago, core::FolderOwner::Gone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::folder_owner(c.pid, c.made), c.owner);
    }
    ::waitpid(zombie, nullptr, 0);
}

TEST(FolderOwner, TheTimeAFolderWasMadeIsItsOwn) {
    testing_support::TempDir dir;
    const auto before = std::chrono::system_clock::now();
    dir.mkdir("made");
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(::symlink((dir / "made").c_str(), (dir / "link").c_str()), 0);
    core::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);

    auto made = core::look_up_made(fd.get(), "made");
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->is_directory);
    EXPECT_EQ(made->owner, ::geteuid());
    // File system times may lag the clock by a tick.
    EXPECT_GE(made->made, before - 20ms);
    EXPECT_LE(made->made, after + 20ms);
    auto link = core::look_up_made(fd.get(), "link");
    ASSERT_TRUE(link);
    EXPECT_FALSE(link->is_directory);
    EXPECT_FALSE(core::look_up_made(fd.get(), "missing"));
}

// A hold lasts as long as its holder, however the holder ends, and only
// the folder itself is held: not a link to it, nor a file.
TEST(FolderOwner, AFolderIsHeldWhileItsHolderLives) {
    testing_support::TempDir dir;
    dir.mkdir("held");
    dir.mkdir("free");
    dir.mkdir("killed");
    dir.write("file", "text");
    ASSERT_EQ(::symlink((dir / "held").c_str(), (dir / "link").c_str()), 0);
    core::UniqueFd hold = core::hold_folder(dir / "held");
    ASSERT_TRUE(hold);
    EXPECT_FALSE(core::hold_folder(dir / "link")) << "a link was followed";

    // A holder killed outright: the system lets go of its hold. Only calls
    // that are safe after a fork run in the child; it goes with the test
    // whatever the test finds.
    const std::string killed = dir / "killed";
    core::Pipe ready = *core::make_pipe();
    pid_t holder = ::fork();
    if (holder == 0) {
        const int own = ::open(killed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        const char byte = own >= 0 && core::hold_folder(own) ? '1' : '0';
        (void)!::write(ready.write.get(), &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(holder, 0);
    struct Reaper {
        pid_t& pid;
        ~Reaper() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{holder};
    char byte = 0;
    ASSERT_EQ(::read(ready.read.get(), &byte, 1), 1);
    ASSERT_EQ(byte, '1');

    core::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto folder_held = [&](const char* name) {
        auto entry = core::look_up_made(fd.get(), name);
        return entry && entry->held;
    };
    const struct {
        const char* name;
        bool held;
    } alive[] = {{"held", true},  {"killed", true}, {"free", false},
                 {"link", false}, {"file", false},  {"missing", false}};
    for (const auto& c : alive) EXPECT_EQ(folder_held(c.name), c.held) << c.name;
    // Asking leaves the holds as they were, also a second hold's.
    EXPECT_TRUE(folder_held("held"));
    core::UniqueFd again = core::hold_folder(dir / "held");
    EXPECT_TRUE(again) << "a second hold had to wait";
    again.reset();
    EXPECT_TRUE(folder_held("held"));

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    holder = -1;
    EXPECT_FALSE(folder_held("killed"));
    hold.reset();
    EXPECT_FALSE(folder_held("held"));
}

TEST(FolderOwner, TheProcessIdInAName) {
    const struct {
        const char* name;
        std::optional<pid_t> pid;
    } cases[] = {
        {"quelt-guard-4242", 4242},
        {"quelt-guard-1", 1},
        {"quelt-guard-", std::nullopt},
        {"quelt-guard-0", std::nullopt},
        {"quelt-guard-042", std::nullopt},
        {"quelt-guard-12a", std::nullopt},
        {"quelt-guard-1234567890", std::nullopt},
        {"quelt-guard", std::nullopt},
        {"other-4242", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(core::pid_after_prefix(c.name, "quelt-guard-"), c.pid) << c.name;
}

}  // namespace
