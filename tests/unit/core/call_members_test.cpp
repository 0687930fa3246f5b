// The calls' membership, both ways through the one interface: which
// processes are members, and a kill that ends every member within reach,
// however deep, and nothing else.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/call_cgroup.h"
#include "core/call_mark.h"
#include "core/call_members.h"
#include "core/fd.h"
#include "core/group_guard_protocol.h"
#include "support/processes.h"

namespace {

// What the helper does to what it starts, done to this process.
bool join(const core::CallMembers::ForHelper& entry) {
    if (entry.group >= 0) {
        core::UniqueFd procs(::openat(entry.group, "cgroup.procs", O_WRONLY | O_CLOEXEC));
        return procs && ::write(procs.get(), "0", 1) == 1;
    }
    rlimit limit{};
    if (::getrlimit(core::guard_helper::MARK_LIMIT, &limit) != 0 || limit.rlim_max == 0) return false;
    limit.rlim_max -= 1;
    limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
    return ::setrlimit(core::guard_helper::MARK_LIMIT, &limit) == 0;
}

// A child that joins when given an entry and waits to be killed; a deep
// one starts one more below it first. Each reports its pid on `report`
// once it is what it should be.
pid_t start_child(const core::CallMembers::ForHelper* entry, bool deep, int report) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (entry && !join(*entry)) ::_exit(1);
    pid_t self = ::getpid();
    if (deep) {
        pid_t inner = ::fork();
        if (inner == 0) {
            self = ::getpid();
            if (::write(report, &self, sizeof self) != sizeof self) ::_exit(1);
            for (;;) ::pause();
        }
        if (inner < 0) ::_exit(1);
    }
    if (::write(report, &self, sizeof self) != sizeof self) ::_exit(1);
    for (;;) ::pause();
}

// Runs in a process of its own: with members, one outside, and with the
// mark one spared, kills all and checks who is left. Ends it with 0, or
// with the number of the check that failed.
[[noreturn]] void kill_and_check(const std::function<std::unique_ptr<core::CallMembers>()>& make) {
    // What it started, killed on a failed check: each holds the pipe the
    // death test reads to its end.
    std::vector<pid_t> started;
    auto check = [&started](bool ok, int code) {
        if (ok) return;
        for (pid_t pid : started)
            if (pid > 0) ::kill(pid, SIGKILL);
        std::_Exit(code);
    };
    // As the program is: what a dead member started is its child.
    check(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, 2);
    auto members = make();
    check(members != nullptr, 3);
    const auto entry = members->for_helper();
    const bool marked = entry.group < 0;
    auto pipe = core::make_pipe();
    check(pipe.has_value(), 4);
    auto next_pid = [&] {
        pid_t pid = 0;
        check(::read(pipe->read.get(), &pid, sizeof pid) == sizeof pid && pid > 0, 5);
        return pid;
    };
    // The member, then the one it started (in either order).
    const pid_t member = start_child(&entry, true, pipe->write.get());
    started.push_back(member);
    pid_t first = next_pid();
    started.push_back(first);
    pid_t second = next_pid();
    started.push_back(second);
    const pid_t inner = first == member ? second : first;
    const pid_t outsider = start_child(nullptr, false, pipe->write.get());
    started.push_back(outsider);
    check(next_pid() == outsider, 6);
    // With the mark, a member the kill spares: the live helper.
    const pid_t spared = marked ? start_child(&entry, false, pipe->write.get()) : 0;
    started.push_back(spared);
    check(!marked || next_pid() == spared, 7);

    check(members->contains(member) && members->contains(inner), 8);
    check(!members->contains(outsider) && !members->contains(::getpid()), 9);

    std::mutex mutex;
    std::unique_lock lock(mutex);
    auto spare = [spared](pid_t pid) { return pid == spared; };
    members->kill_all(spare);
    members->wait_until_empty(lock, spare);
    check(lock.owns_lock(), 10);
    using testing_support::process_dead;
    check(process_dead(member) && process_dead(inner), 11);
    check(!process_dead(outsider) && (!marked || !process_dead(spared)), 12);

    for (pid_t pid : {outsider, spared})
        if (pid > 0) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    members->remove();
    check(marked || !std::filesystem::exists(entry.path), 13);
    std::_Exit(0);
}

TEST(CallMembersDeathTest, AKillEndsEveryMemberWithinReachAndNothingElse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<std::unique_ptr<core::CallMembers>()> make;
    } cases[] = {
        // Named as the guard's are: the start-up sweep takes one a failed
        // run left.
        {"control group",
         [] { return core::cgroup_call_members(std::string(core::GUARD_GROUP_PREFIX) + std::to_string(::getpid())); }},
        {"mark", [] { return core::mark_call_members(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (auto probe = c.make())
            probe->remove();
        else {
            std::printf("no control group offered here: \"%s\" not run\n", c.name);
            continue;
        }
        EXPECT_EXIT(kill_and_check(c.make), ::testing::ExitedWithCode(0), "");
    }
}

// A child of fork_into_cgroup is a member, whether it was born in the group
// or entered it as the helper's children then do, and its parent is not.
TEST(CallCgroup, AChildOfForkIntoCgroupIsInTheGroup) {
    auto group = core::make_call_cgroup("quelt-fork-test-" + std::to_string(::getpid()));
    if (!group) GTEST_SKIP() << "no control group offered here";
    auto pipe = core::make_pipe();
    ASSERT_TRUE(pipe.has_value());
    bool born_in = false;
    const pid_t child = core::fork_into_cgroup(group->dir.get(), born_in);
    if (child == 0) {
        pipe->read.reset();
        if (!born_in) {
            core::UniqueFd procs(::openat(group->dir.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
            if (!procs || ::write(procs.get(), "0", 1) != 1) ::_exit(1);
        }
        // Once it has told the parent that it is where it belongs, it waits
        // to be killed: alive while it is looked at.
        char ready = 'r';
        if (::write(pipe->write.get(), &ready, 1) != 1) ::_exit(1);
        pipe->write.reset();
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    pipe->write.reset();
    char ready = 0;
    const bool told = ::read(pipe->read.get(), &ready, 1) == 1;
    const bool member = core::in_cgroup(child, *group);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    core::remove_cgroup(*group);
    EXPECT_TRUE(told);
    EXPECT_TRUE(member);
    EXPECT_FALSE(core::in_cgroup(::getpid(), *group));
}

}  // namespace
