#include "core/call_mark.h"

#include <cerrno>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/group_guard_helper.h"
#include "core/group_guard_protocol.h"
#include "core/process.h"

namespace core {

namespace {

using guard_helper::for_each_child;
using guard_helper::MARK_LIMIT;

class MarkMembers final : public CallMembers {
public:
    explicit MarkMembers(rlim_t unmarked) : m_unmarked(unmarked) {}

    bool contains(pid_t pid) const override {
        rlimit theirs{};
        return ::prlimit(pid, MARK_LIMIT, nullptr, &theirs) == 0 && theirs.rlim_max < m_unmarked;
    }

    void kill_all(const Spared& spared) override {
        for_each_child([&](pid_t pid, char state) {
            if (state == 'Z' || spared(pid) || !contains(pid)) return;
            // Opened before the kill, while the id is surely this child's.
            UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            ::kill(pid, SIGKILL);
            m_dying.push_back({pid, std::move(pidfd)});
        });
    }

    void wait_until_empty(std::unique_lock<std::mutex>& lock, const Spared& spared) override {
        // What a killed one started is this program's child once it has
        // died: killed in turn. Done when a scan after all those deaths
        // finds nothing alive.
        while (!m_dying.empty()) {
            std::vector<Dying> dying = std::exchange(m_dying, {});
            lock.unlock();
            for (const Dying& d : dying) wait_ended(d);
            lock.lock();
            kill_all(spared);
        }
    }

    // Nothing of the mark stays once its processes are gone.
    void remove() override {}

    ForHelper for_helper() const override { return {}; }

private:
    struct Dying {
        pid_t pid;
        UniqueFd pidfd;  // closed where none could be opened
    };

    // Without reaping it: whoever waits for it, or reap_orphans, does.
    static void wait_ended(const Dying& d) { wait_child_ended(d.pid, d.pidfd.get()); }

    const rlim_t m_unmarked;
    std::vector<Dying> m_dying;  // killed by the last kill_all
};

}  // namespace

std::unique_ptr<CallMembers> mark_call_members() {
    rlimit own{};
    return std::make_unique<MarkMembers>(::getrlimit(MARK_LIMIT, &own) == 0 ? own.rlim_max : 0);
}

}  // namespace core
