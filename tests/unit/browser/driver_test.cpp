/*
 * Tests the per-key browser sessions against a harness whose launch starts a sleeping child
 * process with its own profile folder, and whose action blocks or fails on cue. Calls go through
 * browser_run_tool on BrowserSessions. Each session key keeps one browser, its calls queue on the
 * key's lock in arrival order, and a call's time limit starts only once it holds that lock.
 * Closing, overruns, user stops, launch failures, dead browsers and the idle sweep all run on a
 * ManualClock that the test advances.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>

#include "browser/driver.h"
#include "core/group_guard.h"
#include "core/text.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using browser::BrowserOutput;
using browser::BrowserAction;
using browser::BrowserRequest;

using Call = testing_support::Background<core::Expected<BrowserOutput>>;

bool eventually(const std::function<bool()>& cond) { return testing_support::wait_for(cond); }

// A driver whose "browser" is a real child process (sleep) with a real
// profile folder, and whose action the test steers: it runs until the test
// releases it, or until its stop is requested.
struct Harness {
    // Every session is given this clock, so time passes only when a test advances it.
    core::ManualClock clock;
    testing_support::TempDir tmp;
    // launches counts every launch attempt, failed ones included; started counts actions that
    // began.
    std::atomic<int> launches{0};
    std::atomic<int> started{0};
    std::atomic<bool> launch_hangs{false};
    std::optional<std::string> launch_error;
    std::mutex mutex;
    std::condition_variable_any cv;
    // Guarded by mutex; once true, blocked "wait" actions finish, and it stays true.
    bool release = false;
    std::vector<std::string> order;  // action texts in the order they began
    std::vector<pid_t> pids;
    std::vector<std::string> profiles;
    std::unique_ptr<browser::BrowserSessions> sessions;

    Harness() {
        browser::DriverEnv env;
        env.clock = &clock;
        // Fails with launch_error if set. With launch_hangs it blocks until the driver stops it,
        // since the predicate never holds. Otherwise it makes a profile folder numbered by the
        // launch count and starts /bin/sleep 600 as the browser.
        env.launch = [this](std::stop_token stop) -> core::Expected<std::unique_ptr<browser::BrowserSession>> {
            ++launches;
            if (launch_error) return core::fail(*launch_error);
            if (launch_hangs) {
                std::unique_lock lock(mutex);
                cv.wait(lock, stop, [] { return false; });
                return core::fail("abandoned");
            }
            std::string profile = tmp.path() + "/profile-" + std::to_string(launches.load());
            std::filesystem::create_directories(profile);
            core::SpawnOptions options;
            options.program = "/bin/sleep";
            options.args = {"600"};
            options.env.emplace();
            auto started = core::start_guarded(options);
            if (!started.process) return core::fail(core::os_error(started.error));
            const pid_t pid = started.process->pid();
            auto session = std::make_unique<browser::BrowserSession>();
            session->process = browser::BrowserProcess(std::move(started.process), profile);
            session->connection = std::make_shared<browser::CdpConnection>(clock);
            session->events = std::make_shared<browser::PageEvents>(clock);
            session->clock = &clock;
            // pids and profiles grow only on successful launches, so gone(i) looks at the i-th
            // browser that really started.
            std::lock_guard lock(mutex);
            pids.push_back(pid);
            profiles.push_back(profile);
            return session;
        };
        // Records its text and counts itself while holding mutex. Text starting with "fail" fails
        // like a missing element, text starting with "wait" blocks until let_go or a stop, and the
        // rest succeed with "did " plus the text.
        env.run_action = [this](browser::BrowserSession&, const BrowserRequest& request,
                                std::stop_token stop) -> core::Expected<BrowserOutput> {
            std::unique_lock lock(mutex);
            order.push_back(request.text);
            ++started;
            if (request.text.starts_with("fail")) return core::fail("No element matches the selector #x.");
            if (request.text.starts_with("wait")) {
                // A stop wakes the wait with release still false, and the action reports that it
                // was abandoned.
                if (!cv.wait(lock, stop, [&] { return release; })) return core::fail("abandoned");
            }
            return BrowserOutput{"did " + request.text, std::nullopt};
        };
        sessions = std::make_unique<browser::BrowserSessions>(env);
    }
    // Releases every blocked action before the sessions are destroyed, then waits up to the
    // support limit for the browsers' cleanups.
    ~Harness() {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        cv.notify_all();
        sessions.reset();
        (void)browser::browser_wait_cleanups(testing_support::kWaitLimit);
    }

    // Timeout and wait_ms together set the call's limit: 30 s and 15000 ms make the 45 s of the
    // overrun test.
    BrowserRequest request(const std::string& text, uint64_t timeout = 30, std::optional<uint64_t> wait_ms = {},
                           std::string key = "chat-1") {
        BrowserRequest r;
        r.action = BrowserAction::Screenshot;
        r.session_key = std::move(key);
        r.text = text;
        r.timeout = timeout;
        r.wait_ms = wait_ms;
        return r;
    }
    // A call on a thread of its own; however the test ends, the call is let
    // go and stopped before the harness goes.
    Call run(BrowserRequest r, core::StopSignal& stop) {
        return Call([this, r = std::move(r), &stop] { return browser::browser_run_tool(*sessions, r, stop); },
                    [this, &stop] {
                        let_go();
                        stop.notify();
                    });
    }
    core::Expected<BrowserOutput> run_now(BrowserRequest r) {
        core::StopSignal stop;
        return browser::browser_run_tool(*sessions, r, stop);
    }
    void let_go() {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        cv.notify_all();
    }
    // True once kill(pid, 0) no longer finds the i-th process and its profile folder has been
    // removed.
    bool gone(size_t i) {
        std::lock_guard lock(mutex);
        return kill(pids.at(i), 0) != 0 && !std::filesystem::exists(profiles.at(i));
    }
};

std::string text_of(const core::Expected<BrowserOutput>& r) { return r ? r->text : "error: " + r.error(); }

// With no browser open, Close answers at once and adds no session or launch. After a call it
// closes the browser, whose process and folder are checked with eventually, since they need not be
// gone when close returns.
TEST(BrowserDriver, CloseAnswersWithoutStartingAnything) {
    Harness h;
    BrowserRequest close = h.request("");
    close.action = BrowserAction::Close;
    EXPECT_EQ(text_of(h.run_now(close)), "No browser was open for this chat.");
    EXPECT_EQ(h.sessions->size(), 0u);
    EXPECT_EQ(h.launches, 0);

    EXPECT_EQ(text_of(h.run_now(h.request("a"))), "did a");
    EXPECT_EQ(text_of(h.run_now(close)), "Closed the browser for this chat.");
    EXPECT_TRUE(eventually([&] { return h.gone(0); }));
    EXPECT_EQ(text_of(h.run_now(close)), "No browser was open for this chat.");
}

// An action error leaves the key's browser in place, so three calls launch once; a different key,
// even one starting with chat-1, gets its own browser.
TEST(BrowserDriver, OneBrowserPerKeyReusedAndErrorsKeepIt) {
    Harness h;
    EXPECT_EQ(text_of(h.run_now(h.request("a"))), "did a");
    EXPECT_EQ(text_of(h.run_now(h.request("fail"))), "error: No element matches the selector #x.");
    EXPECT_EQ(text_of(h.run_now(h.request("b"))), "did b");
    EXPECT_EQ(h.launches, 1);
    EXPECT_EQ(text_of(h.run_now(h.request("c", 30, {}, "chat-1#other"))), "did c");
    EXPECT_EQ(h.launches, 2);
}

TEST(BrowserDriver, CallsOfOneKeyRunInArrivalOrderAndTheWaitDoesNotCount) {
    Harness h;
    core::StopSignal s1, s2, s3;
    auto first = h.run(h.request("wait-1"), s1);
    ASSERT_TRUE(eventually([&] { return h.started == 1; }));
    auto second = h.run(h.request("two", 5), s2);
    auto slot = h.sessions->find("chat-1");
    // The second one queues before the third does.
    ASSERT_TRUE(eventually([&] { return slot->lock.waiters() == 1; }));
    auto third = h.run(h.request("three", 5), s3);
    ASSERT_TRUE(eventually([&] { return slot->lock.waiters() == 2; }));
    // 20 seconds pass while the first runs: within its 30, beyond the 5 of
    // the others, which have not started their time yet.
    h.clock.advance(20s);
    h.let_go();
    EXPECT_EQ(text_of(first.get()), "did wait-1");
    EXPECT_EQ(text_of(second.get()), "did two");
    EXPECT_EQ(text_of(third.get()), "did three");
    EXPECT_EQ(h.launches, 1);
}

TEST(BrowserDriver, AnOverrunClosesTheBrowserAndTheNextCallStartsAfresh) {
    Harness h;
    core::StopSignal stop;
    // 30 s plus 15000 ms is a 45 s limit: at 44 s the call still runs, and at 45 s it fails and
    // the browser is closed.
    auto call = h.run(h.request("wait", 30, 15000), stop);
    ASSERT_TRUE(eventually([&] { return h.started == 1; }));
    h.clock.advance(44s);
    EXPECT_FALSE(call.ready());
    h.clock.advance(1s);
    EXPECT_EQ(text_of(call.get()),
              "error: The browser did not finish within 45 seconds, so Quelt Agent closed it; the next browser call "
              "starts a fresh one.");
    // The overrun drops the key's browser, so close finds nothing and the next call launches a
    // second one.
    EXPECT_TRUE(eventually([&] { return h.gone(0); }));
    BrowserRequest close = h.request("");
    close.action = BrowserAction::Close;
    EXPECT_EQ(text_of(h.run_now(close)), "No browser was open for this chat.");
    EXPECT_EQ(text_of(h.run_now(h.request("b"))), "did b");
    EXPECT_EQ(h.launches, 2);
}

TEST(BrowserDriver, TheLimitShowsWholeSeconds) {
    Harness h;
    core::StopSignal stop;
    // 30 s plus 1500 ms is a 31.5 s limit, shown in the message as 31.
    auto call = h.run(h.request("wait", 30, 1500), stop);
    ASSERT_TRUE(eventually([&] { return h.started == 1; }));
    h.clock.advance(31500ms);
    EXPECT_EQ(text_of(call.get()),
              "error: The browser did not finish within 31 seconds, so Quelt Agent closed it; the next browser call "
              "starts a fresh one.");
}

TEST(BrowserDriver, StopEndsTheCallWhereverItIs) {
    // During the action: the browser stays for the next call.
    {
        Harness h;
        core::StopSignal stop;
        auto call = h.run(h.request("wait"), stop);
        ASSERT_TRUE(eventually([&] { return h.started == 1; }));
        stop.notify();
        // A stop during the action ends the call but keeps the browser, so the next call launches
        // nothing.
        EXPECT_EQ(text_of(call.get()), "error: [stopped by the user]");
        EXPECT_EQ(text_of(h.run_now(h.request("b"))), "did b");
        EXPECT_EQ(h.launches, 1);
    }
    // While waiting for the key's lock: it leaves the queue, the next one
    // still runs.
    {
        Harness h;
        core::StopSignal s1, s2, s3;
        auto first = h.run(h.request("wait"), s1);
        ASSERT_TRUE(eventually([&] { return h.started == 1; }));
        auto second = h.run(h.request("two"), s2);
        ASSERT_TRUE(eventually([&] { return h.sessions->find("chat-1")->lock.waiters() == 1; }));
        // Stopping the queued call takes it out of the lock's queue and its action never runs, so
        // order holds only wait and three.
        s2.notify();
        EXPECT_EQ(text_of(second.get()), "error: [stopped by the user]");
        auto third = h.run(h.request("three"), s3);
        h.let_go();
        EXPECT_EQ(text_of(first.get()), "did wait");
        EXPECT_EQ(text_of(third.get()), "did three");
        std::lock_guard lock(h.mutex);
        EXPECT_EQ(h.order, (std::vector<std::string>{"wait", "three"}));
    }
    // During the launch, and a stop given before the call began.
    {
        Harness h;
        h.launch_hangs = true;
        core::StopSignal stop;
        auto call = h.run(h.request("a"), stop);
        ASSERT_TRUE(eventually([&] { return h.launches == 1; }));
        stop.notify();
        EXPECT_EQ(text_of(call.get()), "error: [stopped by the user]");
        core::StopSignal early;
        early.notify();
        // A signal notified before the call began gives the same error.
        EXPECT_EQ(text_of(browser::browser_run_tool(*h.sessions, h.request("b"), early)),
                  "error: [stopped by the user]");
    }
}

TEST(BrowserDriver, LaunchFailuresAndTheLaunchLimit) {
    Harness h;
    h.launch_error = "No Chrome-family browser was found on this computer.";
    EXPECT_EQ(text_of(h.run_now(h.request("a"))), "error: No Chrome-family browser was found on this computer.");
    h.launch_error.reset();
    h.launch_hangs = true;
    core::StopSignal stop;
    auto call = h.run(h.request("a"), stop);
    ASSERT_TRUE(eventually([&] { return h.launches == 2; }));
    // The hanging launch is the second attempt; 45 s on the clock ends it with the launch limit's
    // message.
    h.clock.advance(45s);
    EXPECT_EQ(text_of(call.get()), "error: The browser did not start within 45 seconds.");
}

TEST(BrowserDriver, ADeadBrowserIsReplacedWithoutAnError) {
    Harness h;
    EXPECT_EQ(text_of(h.run_now(h.request("a"))), "did a");
    ASSERT_EQ(kill(h.pids.at(0), SIGKILL), 0);
    // Wait until the browser has died and its end was told.
    auto& dead = h.sessions->find("chat-1")->session->process;
    ASSERT_TRUE(eventually([&] { return dead.poll() == browser::BrowserProcess::State::Exited; }));
    // The dead browser is replaced by a fresh launch and the call still succeeds; the dead one's
    // profile folder is removed.
    EXPECT_EQ(text_of(h.run_now(h.request("b"))), "did b");
    EXPECT_EQ(h.launches, 2);
    EXPECT_TRUE(eventually([&] { return h.gone(0); }));
    // A connection that the browser closed counts as dead too.
    h.sessions->find("chat-1")->session->connection->closed = true;
    EXPECT_EQ(text_of(h.run_now(h.request("c"))), "did c");
    EXPECT_EQ(h.launches, 3);
}

TEST(BrowserDriver, IdleBrowsersAreClosedBusyOnesKept) {
    Harness h;
    EXPECT_EQ(text_of(h.run_now(h.request("a", 30, {}, "idle"))), "did a");
    EXPECT_EQ(text_of(h.run_now(h.request("b", 30, {}, "busy"))), "did b");
    // 599 s without use is not yet enough for a sweep to close a browser.
    h.clock.advance(599s);
    h.sessions->sweep();
    EXPECT_TRUE(h.sessions->find("idle")->session);
    // The busy key's last action also ended 599 s ago, but a call of it is
    // running when the sweeps come.
    core::StopSignal stop;
    // This call holds the busy key while the sweeper's pass runs, and it is the third action to
    // start.
    auto busy = h.run(h.request("wait", 300, {}, "busy"), stop);
    ASSERT_TRUE(eventually([&] { return h.started == 3; }));
    // The sweeper task itself closes the idle browser at its next pass: it
    // sleeps a minute from the jump, and sleeps again once the pass is done.
    ASSERT_TRUE(h.clock.await_deadline(h.clock.now() + 60s));
    h.clock.advance(60s);
    ASSERT_TRUE(h.clock.await_deadline(h.clock.now() + 60s));
    // At 659 s without use the pass closes the idle browser, but not the busy one, whose call is
    // still running.
    EXPECT_TRUE(eventually([&] { return h.gone(0); }));
    EXPECT_FALSE(h.gone(1));
    h.let_go();
    EXPECT_EQ(text_of(busy.get()), "did wait");
    // The idle key's entry remains but holds no session.
    EXPECT_TRUE(h.sessions->find("busy")->session);
    EXPECT_FALSE(h.sessions->find("idle")->session);
}

// Four threads queue one at a time on a held lock. Thread 1 waits with a stop token that is
// requested before the lock is released, so it gives up, and the others get the lock in arrival
// order 0, 2, 3.
TEST(FifoLock, ServesInArrivalOrderAndLetsStoppedWaitersGo) {
    browser::FifoLock lock;
    ASSERT_TRUE(lock.lock());
    EXPECT_FALSE(lock.try_lock());
    std::vector<int> order;
    std::mutex m;
    std::stop_source leave;
    std::vector<std::thread> threads;
    // However the test ends, the lock goes round and every waiter ends.
    bool held = true;
    // held keeps the guard from unlocking a second time once the test has released the lock
    // itself. Joining here keeps an early ASSERT return from leaving waiting threads behind.
    testing_support::ScopeExit join_all([&] {
        if (held) lock.unlock();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    });
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            // lock with a stop token returns false when the stop comes before the lock is taken;
            // that thread then records nothing.
            if (!lock.lock(i == 1 ? leave.get_token() : std::stop_token())) return;
            {
                std::lock_guard g(m);
                order.push_back(i);
            }
            lock.unlock();
        });
        // Each waiter is queued before the next one starts.
        ASSERT_TRUE(eventually([&] { return lock.waiters() == size_t(i + 1); }));
    }
    leave.request_stop();
    held = false;
    lock.unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
    // With every waiter gone, the lock is free again.
    EXPECT_TRUE(lock.try_lock());
}

}  // namespace
