// The system's limit on watches: reached, it is said once on standard
// error, however many folders and workspaces it leaves unwatched. The limit
// is lowered in a user namespace of its own (where this test program runs
// again, one test of it), so nothing else of this user runs short.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"

using namespace mention_test;

namespace {

constexpr const char* LIMIT_SAID = "limit on watched folders";
constexpr const char* LIMIT_NOT_SET = "the namespace's watch limit cannot be set";

// Writes `text` to `path` with plain system calls (between fork and exec).
bool put(const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    ::close(fd);
    return ok;
}

struct ChildRun {
    bool started = false;
    int status = -1;
    std::string output;  // standard output and error
};

// This program again, running `test` alone as root of a new user namespace.
ChildRun run_in_namespace(const std::string& test) {
    ChildRun run;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
    const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
    const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";
    const std::string filter = "--gtest_filter=" + test;
    char self[] = "/proc/self/exe";
    char also[] = "--gtest_also_run_disabled_tests";
    char* argv[] = {self, const_cast<char*>(filter.c_str()), also, nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) return run;
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        if (::unshare(CLONE_NEWUSER) != 0 || !put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", uid_map.c_str()) || !put("/proc/self/gid_map", gid_map.c_str()))
            ::_exit(77);
        ::execv(self, argv);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    run.started = true;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        run.output.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipe_fds[0]);
    while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(MentionWatchLimit, IsSaidOnce) {
    ChildRun run = run_in_namespace("MentionWatchLimitChild.*");
    ASSERT_TRUE(run.started);
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 77) GTEST_SKIP() << "no user namespaces here";
    if (run.output.find(LIMIT_NOT_SET) != std::string::npos) GTEST_SKIP() << LIMIT_NOT_SET;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    EXPECT_EQ(occurrences(run.output, LIMIT_SAID), 1u) << run.output;
}

// Run by the test above only, inside its namespace: 6 watches for two
// workspaces of 20 folders each.
using MentionWatchLimitChild = MentionsTest;

TEST_F(MentionWatchLimitChild, DISABLED_TwoWorkspacesPastTheLimit) {
    { std::ofstream("/proc/sys/user/max_inotify_watches") << 6; }
    std::ifstream limit("/proc/sys/user/max_inotify_watches");
    int value = 0;
    limit >> value;
    if (value != 6) GTEST_SKIP() << LIMIT_NOT_SET;
    for (const std::string w : {"one", "two"}) {
        for (int i = 0; i < 20; ++i) ws.write(w + "/f" + std::to_string(i) + "/x.txt", "x");
        auto idx = open(real(ws / w));
        ASSERT_TRUE(ready(idx));
        ASSERT_TRUE(settle(idx));
        EXPECT_EQ(difference(idx, on_disk(real(ws / w))), "");
    }
}
