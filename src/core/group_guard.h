#pragma once
// Programs that end with this program, however it ends, and everything they
// start. A small helper process, forked once, starts each guarded program
// itself and is the child subreaper of all of them: whatever they start
// stays its descendant, also after leaving the process group or session
// (setsid) and after its own parent has ended (a double fork). The helper
// holds one end of a socket whose other end only this program holds; when
// that end closes (the program exited, crashed or was killed outright) or
// the helper gets SIGTERM, it kills every descendant with SIGKILL, reaps
// them all and ends.
//
// While the program lives, what a guarded program left running in the
// background when it ended keeps running; the helper reaps it when it ends.
//
// Which processes the calls started is one question with two answers
// (core/call_members.h): where the system offers it, everything the helper
// starts is in a control group of this program's own (core/call_cgroup.h),
// where one write kills it all wherever it went and the programs see
// nothing of it; elsewhere it carries a mark (core/call_mark.h), a limit
// that no unprivileged process can raise, and is found among this
// program's children.
//
// A guarded program can kill the helper itself. This program then starts
// another at once, is the subreaper of what the dead one had started, tells
// it by its group or mark, reaps it when it ends, and kills it at exit
// through end_group_guard; killed outright, the new helper takes along
// what is in the group. Being a subreaper, the program also adopts what
// its other children leave when they die; reap_orphans reaps those that
// nobody else waits for.
//
// The subreapers where a control group exists: the group alone finds and
// kills every member, so neither is needed for that. This program stays
// one so that a call whose helper died can still be waited for, exit
// status and all, which only a parent can do: the program the helper
// started becomes this program's child, not init's. The helper stays one
// so that what the calls orphan while it lives is its own to reap, not
// this program's (the nearest subreaper above it), and so that its kill at
// the end also reaches what moved itself out of the group (a process may,
// where the user may write another group's cgroup.procs). With the mark,
// both are needed to find the members at all.
//
// THREAD-SAFETY: any thread. A forked copy of the program gets a helper of
// its own on first use.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/fd.h"

namespace core {

// Starts the helper now rather than on first use: best while the program
// is still small and has few threads and files open.
void start_group_guard();

// Reaps the zombies this program adopted and nobody waits for: those a
// killed helper left, and those of a process group whose leader this
// program started itself and killed. Each guarded start does it
// too. Processes that a launcher started in this program's own group and
// left to it are not told from its own children, and stay zombies until
// the program ends.
void reap_orphans();

// At the program's end, after its last call: kills everything the calls
// started that is within this program's reach (with a control group all of
// it; with the mark what a helper killed by a call left behind, also what
// that started in turn, the rest being the live helper's to kill once the
// program is gone), and removes the calls' control group, which its helper
// also removes should it end last. Blocks until they are gone.
void end_group_guard();

// The helper that started a program: its id, and a descriptor (pidfd) that
// turns readable once it has ended, and so handed its children on; closed
// where the system gives none.
struct GuardHelper {
    pid_t pid = 0;
    UniqueFd pidfd;
};

// A program the helper started. Its pid stays valid while the helper has not
// reaped it, which only the helper knows: kills go through the helper. Once
// a call killed the helper, this program waits for and kills it itself.
class GuardedProcess {
public:
    GuardedProcess(pid_t pid, std::shared_ptr<const GuardHelper> helper, UniqueFd link)
        : m_pid(pid), m_helper(std::move(helper)), m_link(std::move(link)) {}
    // A program still running when its owner lets go is killed (itself, not
    // its group).
    ~GuardedProcess() = default;
    GuardedProcess(const GuardedProcess&) = delete;
    GuardedProcess& operator=(const GuardedProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // Blocks until the program has ended and was reaped: its wait status, or
    // -1 when that cannot be known (the helper reaped it and died before it
    // said so). Once, from one thread.
    int wait();
    // Without blocking: nothing while the program runs; its wait status once
    // it has ended and was reaped (wait() then gives the same at once); -1
    // when that cannot be told without blocking (the helper is gone: wait()
    // knows more). From the thread that would wait.
    std::optional<int> try_wait();
    // SIGKILL to the program's process group, unless the program was already
    // reaped. Any thread, also while another one waits.
    void kill_group();
    // Turns readable once wait() has something to go on: the program was
    // reaped (wait() returns at once), or the helper is gone (wait() takes
    // the program over and blocks until it ends). For a poll loop only:
    // reading it is wait()'s.
    int link() const { return m_link.get(); }

private:
    pid_t m_pid;
    std::shared_ptr<const GuardHelper> m_helper;  // the helper that started it
    UniqueFd m_link;                              // this call's socket to the helper
    // A kill was asked for: a helper that dies meanwhile may not have seen it.
    std::atomic<bool> m_kill_asked{false};
    std::optional<int> m_status;  // the ENDED that try_wait took
};

// What start_guarded starts, and with what.
struct SpawnOptions {
    std::string program;            // looked up in PATH
    std::vector<std::string> args;  // after argv[0], which is `program`
    std::string cwd;                // empty: this process's; with a NUL byte: ENOENT
    // Descriptors the child gets as standard output and error; -1: the null
    // device. Standard input is always the null device.
    int stdout_fd = -1;
    int stderr_fd = -1;
    // The whole environment ("NAME=value" entries); nothing: this program's.
    std::optional<std::vector<std::string>> env;
    // Descriptors the child gets as 3, 4, ... in this order.
    std::vector<int> extra_fds;
};

struct GuardedStart {
    std::unique_ptr<GuardedProcess> process;  // null when the start failed
    int error = 0;                            // then: its errno
};

// Starts `options` through the helper, as the leader of a process group of
// its own, with an empty signal mask and the default action for the signals
// this program ignores or handles, the environment given (or this
// program's) and no other descriptor than the three standard ones and the
// extra ones given (at most four). Start failures are those of posix_spawnp
// (a missing program or working folder, or a folder with a NUL byte:
// ENOENT); a helper that cannot be started fails the start too, since
// nothing may run unguarded. Blocks until the program was started.
GuardedStart start_guarded(const SpawnOptions& options);

}  // namespace core
