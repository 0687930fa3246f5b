// What a started child gets: by the guarded starter, its environment, extra
// descriptors at 3 and 4, its own process group and no other descriptor of
// ours; by posix_spawn, the output it is given.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "core/group_guard.h"
#include "core/process.h"
#include "support/processes.h"
#include "support/wait.h"

namespace {

std::string read_all(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(StartGuarded, EnvironmentExtraDescriptorsAndGroup) {
    auto to_child = core::make_pipe();
    auto from_child = core::make_pipe();
    auto out = core::make_pipe();
    ASSERT_TRUE(to_child && from_child && out);
    // A descriptor of ours that does not close at exec.
    core::UniqueFd leaked(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaked);

    core::SpawnOptions options;
    options.program = "/bin/sh";
    // Reads a line on 3, writes it back on 4 with the variable, and
    // reports its process group and whether the leaked descriptor is open.
    options.args = {"-c", "read line <&3; echo \"$line $QX\" >&4; "
                          "cut -d' ' -f5 /proc/$$/stat; "
                          "if [ -e /proc/$$/fd/" +
                              std::to_string(leaked.get()) +
                              " ]; then echo open; "
                              "else echo closed; fi"};
    options.env = std::vector<std::string>{"QX=42", "PATH=/usr/bin:/bin"};
    // Given in the order that would clobber one another if placed naively.
    options.extra_fds = {to_child->read.get(), from_child->write.get()};
    options.stdout_fd = out->write.get();
    auto started = core::start_guarded(options);
    ASSERT_TRUE(started.process) << started.error;
    to_child->read.reset();
    from_child->write.reset();
    out->write.reset();
    ASSERT_EQ(::write(to_child->write.get(), "hello\n", 6), 6);
    to_child->write.reset();

    EXPECT_EQ(read_all(from_child->read.get()), "hello 42\n");
    const std::string report = read_all(out->read.get());
    int status = started.process->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(report, std::to_string(started.process->pid()) + "\nclosed\n");
}

// A posix_spawn child writes to the output it is given, nothing else of it
// reaching us.
TEST(SpawnProcess, WritesToTheGivenOutput) {
    auto out = core::make_pipe();
    ASSERT_TRUE(out);
    auto started = core::spawn_process("sh", {"-c", "echo out; echo err >&2"}, out->write.get());
    out->write.reset();
    ASSERT_EQ(started.error, 0);
    EXPECT_EQ(read_all(out->read.get()), "out\n");
    int status = core::wait_process(started.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SpawnProcess, StartFailuresAreErrnos) {
    auto spawned = core::spawn_process("/no/such/program", {});
    EXPECT_EQ(spawned.pid, -1);
    EXPECT_EQ(spawned.error, ENOENT);

    core::SpawnOptions missing;
    missing.program = "/no/such/program";
    auto guarded = core::start_guarded(missing);
    EXPECT_FALSE(guarded.process);
    EXPECT_EQ(guarded.error, ENOENT);
    core::SpawnOptions bad_folder;
    bad_folder.program = "true";
    bad_folder.cwd = "/no/such/folder";
    guarded = core::start_guarded(bad_folder);
    if (guarded.process) guarded.process->wait();
    EXPECT_FALSE(guarded.process);
    EXPECT_EQ(guarded.error, ENOENT);
}

// A guarded program's end is asked for without blocking: nothing while it
// runs, then its status, which a later wait gives at once.
TEST(StartGuarded, TryWaitTellsTheEndWithoutBlocking) {
    auto to_child = core::make_pipe();
    ASSERT_TRUE(to_child);
    core::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "read line <&3; exit 7"};
    options.extra_fds = {to_child->read.get()};
    auto started = core::start_guarded(options);
    ASSERT_TRUE(started.process) << started.error;
    to_child->read.reset();
    EXPECT_EQ(started.process->try_wait(), std::nullopt);  // it waits for its line
    to_child->write.reset();
    std::optional<int> status;
    ASSERT_TRUE(testing_support::wait_for([&] { return (status = started.process->try_wait()).has_value(); }));
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << *status;
    EXPECT_EQ(started.process->wait(), *status);
}

// A start costs the same on a machine running thousands of processes as on
// an idle one: the starter reads no other process's files to find its own
// children. Counted by the read calls this process makes.
TEST(StartGuarded, AStartReadsNoFileOfOtherProcesses) {
    auto process_count = [] {
        size_t n = 0;
        if (DIR* dir = ::opendir("/proc")) {
            while (dirent* e = ::readdir(dir)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
            ::closedir(dir);
        }
        return n;
    };
    auto reads = [] {
        std::ifstream io("/proc/self/io");
        for (std::string key; io >> key;) {
            unsigned long long value = 0;
            io >> value;
            if (key == "syscr:") return value;
        }
        return 0ULL;
    };
    // Enough processes that one read each stands out.
    const std::string marker = testing_support::unique_sleep_argument();
    testing_support::MarkedProcessesKiller killer({marker});
    std::vector<pid_t> sleepers;
    while (process_count() < 300 && sleepers.size() < 300) {
        auto s = core::spawn_process("sleep", {marker});
        ASSERT_EQ(s.error, 0);
        sleepers.push_back(s.pid);
    }
    core::start_group_guard();
    core::SpawnOptions options;
    options.program = "true";
    for (int round = 0; round < 2; ++round) {
        const auto before = reads();
        auto started = core::start_guarded(options);
        ASSERT_TRUE(started.process) << started.error;
        started.process->wait();
        EXPECT_LT(reads() - before, 30U) << "of " << process_count() << " processes";
    }
    for (pid_t pid : sleepers) {
        ::kill(pid, SIGKILL);
        core::wait_process(pid);
    }
}

}  // namespace
