/*
 * Two bounds share one mutex. submit, start, finished and start_next count the loads running on
 * the blocking pool and queue the rest first in, first out. take and give_back count the body
 * bytes held, serving takers in ticket order through m_freed. Each load's work is wrapped so that
 * its end, whether normal or by exception, frees its slot and starts queued loads. A Hold returns
 * its bytes when it is destroyed or assigned over.
 */
#include "browser/serve_budget.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "core/threads.h"

namespace browser {

namespace {

// Bodies freed by other threads stay in the allocator's arenas for its next
// use, and those of a few MiB are not given back by themselves: once the
// budget is idle after this much, they are handed back to the system.
constexpr size_t kTrimAfter = 16u << 20;

}  // namespace

ServeBudget::ServeBudget(Limits limits) : m_limits(limits) {}

ServeBudget::Hold::Hold(Hold&& other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr)), m_bytes(std::exchange(other.m_bytes, 0)) {}

ServeBudget::Hold& ServeBudget::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        // Assigning over a live hold gives its bytes back first, so they are never lost from the
        // budget.
        if (m_budget) m_budget->give_back(m_bytes);
        m_budget = std::exchange(other.m_budget, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

ServeBudget::Hold::~Hold() {
    if (m_budget) m_budget->give_back(m_bytes);
}

void ServeBudget::submit(size_t carried, std::function<void()> work, std::function<void(Refusal)> refused) {
    bool now = false;
    {
        std::lock_guard lock(m_mutex);
        // A load starts at once only when nobody waits, so it never overtakes a queued one.
        if (m_running < m_limits.at_once && m_waiting.empty()) {
            ++m_running;
            now = true;
        } else if (m_waiting.size() < m_limits.waiting && m_waiting_bytes + carried <= m_limits.waiting_bytes) {
            m_waiting_bytes += carried;
            m_waiting.push_back(Waiting{carried, std::move(work), std::move(refused)});
            return;
        }
    }
    if (!now) return refused(Refusal::Busy);
    start(Waiting{carried, std::move(work), std::move(refused)});
    // This starts loads that other threads queued after the lock was released, and it refills the
    // slot a NoThread refusal gave back.
    start_next();
}

void ServeBudget::start(Waiting job) {
    // However the work ends, its place goes to the next load.
    struct Finish {
        ServeBudget* budget;
        ~Finish() { budget->finished(); }
    };
    auto queued = core::blocking_detached([this, work = std::move(job.work)] {
        Finish finish{this};
        work();
    });
    // When the pool takes no more work, the slot is returned and this job alone is refused;
    // start_next's loop then goes on to the next queued job.
    if (queued) return;
    {
        std::lock_guard lock(m_mutex);
        --m_running;
    }
    job.refused(Refusal::NoThread);
}

void ServeBudget::finished() {
    {
        std::lock_guard lock(m_mutex);
        --m_running;
    }
    start_next();
}

void ServeBudget::start_next() {
    for (;;) {
        Waiting job;
        {
            std::lock_guard lock(m_mutex);
            if (m_waiting.empty() || m_running >= m_limits.at_once) return;
            job = std::move(m_waiting.front());
            m_waiting.pop_front();
            m_waiting_bytes -= job.carried;
            // The slot is counted before the lock is released, so concurrent callers never start
            // more than at_once loads.
            ++m_running;
        }
        start(std::move(job));
    }
}

std::optional<ServeBudget::Hold> ServeBudget::take(size_t bytes) {
    QUELT_ASSERT_MAY_BLOCK();
    // A take larger than the whole budget could never fit, so it returns empty instead of waiting
    // forever.
    if (bytes > m_limits.bytes) return std::nullopt;
    {
        std::unique_lock lock(m_mutex);
        // Tickets make the waiting strictly first in, first out. With 100 MiB held of 128, a take
        // of 50 waits, and a take of 10 behind it waits too, though 10 alone would fit.
        const uint64_t ticket = m_next_ticket++;
        m_takers.push_back(ticket);
        m_freed.wait(lock, [&] { return m_takers.front() == ticket && m_held + bytes <= m_limits.bytes; });
        m_takers.pop_front();
        m_held += bytes;
        m_peak = std::max(m_peak, m_held);
        m_since_trim += bytes;
    }
    // The next in line may fit as well.
    m_freed.notify_all();
    return Hold(this, bytes);
}

void ServeBudget::give_back(size_t bytes) {
    bool trim = false;
    {
        std::lock_guard lock(m_mutex);
        m_held -= bytes;
        // A trim happens only when nothing is held and at least 16 MiB passed through takes since
        // the last trim. For example, four 5 MiB holds released down to zero add up to 20 MiB,
        // which trims and resets the count.
        if (m_held == 0 && m_since_trim >= kTrimAfter) {
            m_since_trim = 0;
            trim = true;
        }
    }
    m_freed.notify_all();
    // malloc_trim is called after the lock is released, so other takes and gives are not held up
    // by it.
    if (trim) ::malloc_trim(0);
}

size_t ServeBudget::held() const {
    std::lock_guard lock(m_mutex);
    return m_held;
}

size_t ServeBudget::peak() const {
    std::lock_guard lock(m_mutex);
    return m_peak;
}

size_t ServeBudget::takers() const {
    std::lock_guard lock(m_mutex);
    return m_takers.size();
}

size_t ServeBudget::running() const {
    std::lock_guard lock(m_mutex);
    return m_running;
}

size_t ServeBudget::waiting() const {
    std::lock_guard lock(m_mutex);
    return m_waiting.size();
}

ServeBudget& browser_serve_budget() {
    // Never destroyed: loads that run on the pool may outlive static
    // destruction.
    static auto* budget = new ServeBudget(ServeBudget::Limits{});
    return *budget;
}

}  // namespace browser
