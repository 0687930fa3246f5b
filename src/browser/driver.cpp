/*
 * Runs each browser tool call for a chat, with the chat's session key. Each key has a slot whose
 * FIFO lock lets one call in at a time, in arrival order. A call takes that lock and drops a
 * session whose connection, process or page has gone. It launches a browser if none is left, then
 * runs the action on a thread bounded by the user's stop, the time limit and the page's death. A
 * sweeper started by the first call closes browsers left unused, but only in slots no call holds
 * or waits on.
 */
#include "browser/driver.h"

#include <fmt/format.h>

#include "browser/actions.h"
#include "core/runtime.h"

namespace browser {

namespace {

using namespace std::chrono_literals;

// A sweep every 60 s closes a browser unused for 600 s, so one last used at t=0 closes between
// t=600 and about t=660, or later if its lock is busy.
constexpr auto kSweepEvery = 60s;
constexpr auto kIdleLimit = 600s;

constexpr std::string_view kStopped = "[stopped by the user]";

// Which of the racers in run_bounded won; Broken means the page's renderer went.
enum class Ending { Done, Stopped, TimedOut, Broken };

// Runs `work` on a thread of its own, racing it against `cancel`, the limit
// and `broken` (the page it works on is gone). When it loses, its stop is
// requested and the thread joined, so it never touches the session after
// this returns (every wait of the browser code honours the stop).
template <class R>
Ending run_bounded(core::Clock& clock, core::Clock::Duration limit, std::stop_token cancel,
                   const std::function<R(std::stop_token)>& work, std::optional<R>& result,
                   std::stop_token broken = {}) {
    // Counted from before the work starts, whatever the scheduler does.
    const auto deadline = clock.now() + limit;
    // The work's own stop source, so it is stopped on a timeout or a dead page too, not only when
    // the user stops.
    std::stop_source work_stop;
    std::mutex mutex;
    std::condition_variable_any cv;
    bool done = false;
    std::optional<R> value;
    // Takes the mutex before notifying, so the wake cannot fall between the waiter's predicate
    // check and its sleep.
    std::stop_callback wake(broken, [&] {
        std::lock_guard lock(mutex);
        cv.notify_all();
    });
    // Captures locals by reference; the join below comes before any of them goes.
    std::thread worker([&, token = work_stop.get_token()] {
        core::SignalStack signal_stack;
        auto r = work(token);
        {
            std::lock_guard lock(mutex);
            value.emplace(std::move(r));
            done = true;
        }
        cv.notify_all();
    });
    Ending ending;
    {
        std::unique_lock lock(mutex);
        // Returns at the deadline, on a cancel, or once the work is done or the page is broken.
        clock.wait_until(cv, lock, deadline, cancel, [&] { return done || broken.stop_requested(); });
        // A finished result wins even if a cancel or the deadline came with it, so work done just
        // at its limit counts as Done.
        ending = done                      ? Ending::Done
                 : cancel.stop_requested() ? Ending::Stopped
                 : broken.stop_requested() ? Ending::Broken
                                           : Ending::TimedOut;
    }
    // The join waits until the work has honoured its stop token.
    if (ending != Ending::Done) work_stop.request_stop();
    worker.join();
    // On any other ending `result` is left untouched.
    if (ending == Ending::Done) result = std::move(value);
    return ending;
}

void touch(SessionSlot& slot, core::Clock& clock) {
    std::lock_guard lock(slot.used_mutex);
    slot.last_used = clock.now();
}

}  // namespace

// Takes a ticket and waits until the lock is free and its ticket heads the queue, so callers get
// in in arrival order.
bool FifoLock::lock(std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    const uint64_t me = m_next++;
    m_queue.push_back(me);
    bool got = m_cv.wait(lock, stop, [&] { return !m_held && m_queue.front() == me; });
    // A stop that came with the turn still wins: the caller has gone.
    if (!got || stop.stop_requested()) {
        std::erase(m_queue, me);
        lock.unlock();
        m_cv.notify_all();  // the next one may be first now
        return false;
    }
    // The predicate made this ticket the front one.
    m_queue.pop_front();
    m_held = true;
    return true;
}

// Refuses while anyone is queued, so the sweeper never gets ahead of a waiting call.
bool FifoLock::try_lock() {
    std::lock_guard lock(m_mutex);
    if (m_held || !m_queue.empty()) return false;
    m_held = true;
    return true;
}

// Wakes all waiters: each checks whether its own ticket is first, so waking a single one could
// wake the wrong one.
void FifoLock::unlock() {
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
    }
    m_cv.notify_all();
}

size_t FifoLock::waiters() {
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

DriverEnv production_driver_env(core::Handle<BrowserProcesses> processes, const BrowserLimits& limits) {
    DriverEnv env;
    env.clock = &core::real_clock();
    env.launch = [processes, limits](std::stop_token stop) {
        return browser_launch(processes.get(), stop, core::real_clock(), limits);
    };
    env.run_action = [](BrowserSession& session, const BrowserRequest& request, std::stop_token stop) {
        return browser_run_action(session, request, stop);
    };
    return env;
}

BrowserSessions::BrowserSessions(DriverEnv env) : m_env(std::move(env)) {}

BrowserSessions::~BrowserSessions() {
    if (m_sweeper.joinable()) {
        m_sweeper.request_stop();
        m_sweeper.join();
    }
}

std::shared_ptr<SessionSlot> BrowserSessions::find(const std::string& key) {
    std::lock_guard lock(m_mutex);
    auto it = m_slots.find(key);
    return it == m_slots.end() ? nullptr : it->second;
}

// A new slot is stamped with the current time, so the next sweep does not find it idle at once.
std::shared_ptr<SessionSlot> BrowserSessions::find_or_create(const std::string& key) {
    std::lock_guard lock(m_mutex);
    auto& slot = m_slots[key];
    if (!slot) slot = std::make_shared<SessionSlot>(m_env.clock->now());
    return slot;
}

// A copy taken under the map's mutex, so that sweep can try the slots' locks without holding it.
std::vector<std::shared_ptr<SessionSlot>> BrowserSessions::slots() {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<SessionSlot>> out;
    for (auto& [key, slot] : m_slots) out.push_back(slot);
    return out;
}

size_t BrowserSessions::size() {
    std::lock_guard lock(m_mutex);
    return m_slots.size();
}

void BrowserSessions::start_sweeper_once() {
    std::call_once(m_sweeper_once, [this] {
        auto sweeper = core::spawn_joinable("browser-idle", [this](std::stop_token stop) {
            while (m_env.clock->sleep_for(kSweepEvery, stop)) sweep();
        });
        // Without one, idle browsers stay open until the program ends.
        if (sweeper) m_sweeper = std::move(*sweeper);
    });
}

void BrowserSessions::sweep() {
    for (auto& slot : slots()) {
        core::Clock::Time used;
        {
            std::lock_guard lock(slot->used_mutex);
            used = slot->last_used;
        }
        if (m_env.clock->now() - used < kIdleLimit) continue;
        // A call that runs or waits keeps its browser until the next sweep.
        if (!slot->lock.try_lock()) continue;
        // The slot stays in the map; only its session is dropped, under its lock, so no call uses
        // it meanwhile.
        slot->session.reset();
        slot->lock.unlock();
    }
}

core::Expected<BrowserOutput> browser_run_tool(BrowserSessions& sessions, const BrowserRequest& request,
                                               core::StopSignal& stop) {
    sessions.start_sweeper_once();
    const DriverEnv& env = sessions.env();
    core::Clock& clock = *env.clock;

    // Waits behind any queued calls, moves the session out, and drops it after unlocking, so its
    // shutdown does not hold up the queue.
    if (request.action == BrowserAction::Close) {
        auto slot = sessions.find(request.session_key);
        if (!slot) return BrowserOutput{"No browser was open for this chat.", std::nullopt};
        slot->lock.lock();
        auto session = std::move(slot->session);
        slot->lock.unlock();
        if (!session) return BrowserOutput{"No browser was open for this chat.", std::nullopt};
        session.reset();
        return BrowserOutput{"Closed the browser for this chat.", std::nullopt};
    }

    auto slot = sessions.find_or_create(request.session_key);
    // For example, timeout 30 and wait_ms 2500 give 32.5 s; the timeout message rounds it down to
    // 32.
    const auto limit = std::chrono::seconds(request.timeout) + std::chrono::milliseconds(request.wait_ms.value_or(0));

    std::stop_source cancel;
    // Bridges the user's stop to this call's stop source; the guard removes the listener on every
    // return path.
    uint64_t listener = stop.add_listener([&cancel] { cancel.request_stop(); });
    struct ListenerGuard {
        core::StopSignal& stop;
        uint64_t id;
        ~ListenerGuard() { stop.remove_listener(id); }
    } listener_guard{stop, listener};

    if (!slot->lock.lock(cancel.get_token())) return core::fail(std::string(kStopped));
    struct Unlock {
        FifoLock& lock;
        ~Unlock() { lock.unlock(); }
    } unlock{slot->lock};

    // A session whose connection closed, whose process stopped, or whose page has gone is dropped
    // here and launched afresh below.
    if (slot->session) {
        BrowserSession& s = *slot->session;
        if (s.connection->closed.load() || s.process.poll() != BrowserProcess::State::Running ||
            (s.events && browser_page_gone(*s.events)))
            slot->session.reset();
    }

    if (!slot->session) {
        std::optional<core::Expected<std::unique_ptr<BrowserSession>>> launched;
        std::function<core::Expected<std::unique_ptr<BrowserSession>>(std::stop_token)> launch = env.launch;
        // No broken token is passed here, so Broken cannot happen, but it gets the same message as
        // a timeout.
        switch (run_bounded(clock, env.launch_limit, cancel.get_token(), launch, launched)) {
            case Ending::Stopped: return core::fail(std::string(kStopped));
            case Ending::TimedOut:
            case Ending::Broken: {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(env.launch_limit).count();
                return core::fail(fmt::format("The browser did not start within {} seconds.", seconds));
            }
            case Ending::Done: break;
        }
        // The launch finished but failed: its own error is returned.
        if (!*launched) return core::fail(launched->error());
        slot->session = std::move(**launched);
    }

    BrowserSession& session = *slot->session;
    // The pages load files by this call's folders; the address it names was
    // approved with it. Its console hears why a load failed.
    if (session.events) {
        // These are set on every call, because each request brings its own folders and, for Open,
        // its own address.
        session.events->file_loads.set_page(session.events.get());
        session.events->file_loads.set_folders(request.folders);
        if (request.action == BrowserAction::Open) session.events->file_loads.admit(request.url);
    }
    std::optional<core::Expected<BrowserOutput>> output;
    std::function<core::Expected<BrowserOutput>(std::stop_token)> action = [&](std::stop_token token) {
        return env.run_action(session, request, token);
    };
    // A page whose renderer died answers nothing more: its action ends at
    // once rather than at its time limit.
    std::stop_token broken = session.events ? session.events->gone_signal.get_token() : std::stop_token();
    Ending ending = run_bounded(clock, limit, cancel.get_token(), action, output, broken);
    if (ending == Ending::Stopped) return core::fail(std::string(kStopped));
    // A stopped call has already returned, so it does not refresh the slot's last use.
    touch(*slot, clock);
    if (ending == Ending::Broken) {
        // The reason is read before the session that holds it is dropped.
        std::string why = browser_page_gone(*session.events).value_or(std::string());
        slot->session.reset();
        return core::fail(std::move(why));
    }
    // The worker was stopped partway through the action; the session is dropped, so the next call
    // launches a new browser.
    if (ending == Ending::TimedOut) {
        slot->session.reset();
        return core::fail(fmt::format(
            "The browser did not finish within {} seconds, so Quelt Agent closed it; the next browser call starts a "
            "fresh one.",
            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    // Only a Done ending gets here, so `output` is set.
    return std::move(*output);
}

}  // namespace browser
