#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "bridge/device_store.h"
#include "bridge/loop.h"
#include "bridge/status.h"
#include "core/runtime.h"
#include "support/fake_api.h"
#include "support/jump_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeApi;
using testing_support::FakeResponse;
using testing_support::wait_for;

// Records what the loop tells the page and the user.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> events;  // "agent://connection:true", ...
    std::vector<notify::NotifyKind> notes;
    std::vector<tools::ToolCall> calls;
    int forgets = 0;

    std::vector<std::string> events_copy() {
        std::lock_guard l(mutex);
        return events;
    }
    int forgets_copy() {
        std::lock_guard l(mutex);
        return forgets;
    }
    std::vector<notify::NotifyKind> notes_copy() {
        std::lock_guard l(mutex);
        return notes;
    }
};

// The loop against the fake API, with a linked device whose secret is
// "secret", on a manual clock unless a test sets its own. A test's loop ends
// within its body, and with it its offline timers, before any of this goes.
class BridgeLoop : public ::testing::Test {
protected:
    BridgeLoop() {
        env.clock = &clock;
        env.api_base = api.base();
        // The stand-in answers at once, or holds a poll until the test lets
        // go: only a failure may take long.
        env.client = std::make_shared<core::http::Client>(
            core::http::Options{testing_support::kWaitLimit, "quelt-agent/0.6.3", {}});
        env.status.set(std::make_shared<bridge::Status>());
        env.device_store.set(
            std::make_shared<bridge::DeviceStore>(dir / "device.json", bridge::Device{"d1", "box"}, "secret"));
        env.secrets.remove = [this] {
            std::lock_guard l(rec.mutex);
            ++rec.forgets;
        };
        env.notify = [this](notify::NotifyRequest request) {
            std::lock_guard l(rec.mutex);
            rec.notes.push_back(request.kind);
        };
        env.emit = [this](const std::string& name, const core::OrderedJson& payload) {
            std::lock_guard l(rec.mutex);
            rec.events.push_back(name + ":" + payload.dump());
        };
        env.start_call = [this](const bridge::Env&, std::string secret, tools::ToolCall call) {
            std::lock_guard l(rec.mutex);
            EXPECT_EQ(secret, "secret");
            rec.calls.push_back(std::move(call));
        };
    }

    testing_support::TempDir dir;
    FakeApi api;
    core::ManualClock clock;
    Recorder rec;
    bridge::Env env;
};

// The loop on a thread of its own, ended through the env's stop token as
// the program ends it.
struct LoopRun {
    explicit LoopRun(bridge::Env& env) {
        env.stop = m_stop.get_token();
        thread = std::thread([&env] { bridge::bridge_loop(env); });
    }
    ~LoopRun() {
        request_stop();
        if (thread.joinable()) thread.join();
    }
    void request_stop() { m_stop.request_stop(); }

    std::thread thread;

private:
    std::stop_source m_stop;
};

TEST_F(BridgeLoop, PollsAgainAtOnceAfter204AndReadsCalls) {
    api.script("GET", "/bridge/poll",
               {{204, ""},
                {200, R"({"call":{"id":"c1","tool":"read_file","args":{"path":"a"},"chat":"k","workspace":"/w"}})"},
                {200, R"({"call":null})"},
                {200, "not json"},
                {200, R"({"call":{"id":"c2"}})"},
                {200, R"({"call":["c3","shell",{"command":"ls"}]})"}});
    api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});
    {
        LoopRun run(env);
        ASSERT_TRUE(api.wait_count("GET", "/bridge/poll", 7));
        api.release_held();
        run.request_stop();
        api.release_held();
    }
    auto polls = api.requests("GET", "/bridge/poll");
    EXPECT_EQ(polls[0].header("Authorization"), "Bearer secret");
    EXPECT_EQ(polls[0].header("User-Agent"), "quelt-agent/0.6.3");
    EXPECT_EQ(polls[0].header("X-Quelt-Client"), "");
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[0].id, "c1");
    EXPECT_EQ(rec.calls[0].workspace, "/w");
    EXPECT_EQ(rec.calls[1].id, "c3");
    EXPECT_EQ(rec.calls[1].tool, "shell");
    EXPECT_EQ(rec.calls[1].chat, "");
    // One change to live; no manual time passed, so no waits between polls.
    EXPECT_EQ(rec.events_copy(), std::vector<std::string>{"agent://connection:true"});
}

// An answer cut short is an answer: the link is live and the next poll goes
// out at once, but a body that did not arrive whole starts no call.
TEST_F(BridgeLoop, AnswerCutShortIsStillAnAnswer) {
    FakeResponse call{200, R"({"call":["c1","shell",{"command":"ls"}]})"};
    call.cut = true;
    api.script("GET", "/bridge/poll", {call});
    api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});
    {
        LoopRun run(env);
        // A back-off would wait on the manual clock, which never moves here.
        EXPECT_TRUE(api.wait_count("GET", "/bridge/poll", 2));
        run.request_stop();
        api.release_held();
    }
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(rec.events_copy(), std::vector<std::string>{"agent://connection:true"});
}

TEST_F(BridgeLoop, HeldPollCountsAsLiveAfterOneAndAHalfSeconds) {
    api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});
    LoopRun run(env);
    ASSERT_TRUE(api.wait_count("GET", "/bridge/poll", 1));
    clock.advance(1400ms);
    ASSERT_TRUE(api.count("GET", "/bridge/poll") == 1);
    EXPECT_TRUE(rec.events_copy().empty());
    clock.advance(100ms);
    ASSERT_TRUE(wait_for([&] { return !rec.events_copy().empty(); }));
    EXPECT_EQ(rec.events_copy(), std::vector<std::string>{"agent://connection:true"});
    EXPECT_EQ(api.count("GET", "/bridge/poll"), 1u);
    run.request_stop();
    api.release_held();
}

// A poll held open on the connection the last one left open, then dropped
// unanswered: the link is down and the next poll waits for the back-off.
TEST_F(BridgeLoop, DroppedPollWaitsBeforePollingAgain) {
    FakeResponse dropped{204, "", "text/plain", 0ms, true};
    dropped.drop = true;
    api.script("GET", "/bridge/poll", {{204, ""}, dropped});
    api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});
    LoopRun run(env);
    const auto loop = run.thread.get_id();
    ASSERT_TRUE(api.wait_count("GET", "/bridge/poll", 2));
    const auto dropped_at = clock.now();
    api.release_held();
    std::optional<core::Clock::Time> due;
    ASSERT_TRUE(clock.await([&](const std::vector<core::ManualClock::Sleeper>& sleepers) {
        for (const auto& s : sleepers)
            if (s.thread == loop) due = s.deadline;
        return due.has_value();
    }));
    EXPECT_EQ(*due, dropped_at + 1s);
    EXPECT_EQ(api.count("GET", "/bridge/poll"), 2u);
    EXPECT_EQ(rec.events_copy(), (std::vector<std::string>{"agent://connection:true", "agent://connection:false"}));
    clock.advance(1s);
    EXPECT_TRUE(api.wait_count("GET", "/bridge/poll", 3));
    run.request_stop();
    api.release_held();
}

TEST_F(BridgeLoop, BacksOffOnFailuresAndForgetsOn401) {
    std::vector<FakeResponse> script(7, FakeResponse{500, "oops"});
    script[2] = {404, ""};
    script[3] = {403, ""};
    script.push_back({204, ""});
    script.push_back({500, ""});
    script.push_back({401, ""});
    api.script("GET", "/bridge/poll", script);
    // Every wait jumps: the back-off runs at once.
    testing_support::JumpClock clock;
    env.clock = &clock;
    std::vector<std::chrono::milliseconds> waits;
    {
        LoopRun run(env);
        auto loop_thread = run.thread.get_id();
        ASSERT_TRUE(wait_for([&] { return rec.forgets_copy() == 1; }));
        // With no device left the loop checks every 2 seconds. (Offline
        // timers share the clock; only the loop's own waits count.)
        ASSERT_TRUE(wait_for([&] { return clock.waits_of(loop_thread).size() >= 10; }));
        waits = clock.waits_of(loop_thread);
    }
    std::vector<std::chrono::milliseconds> backoff(waits.begin(), waits.begin() + 8);
    std::vector<std::chrono::milliseconds> expected = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 1s};
    EXPECT_EQ(backoff, expected);
    EXPECT_EQ(waits[8], 2s);
    EXPECT_EQ(api.count("GET", "/bridge/poll"), 10u);
    auto notes = rec.notes_copy();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), notify::NotifyKind::Unlinked);
    auto events = rec.events_copy();
    EXPECT_EQ(events.back(), "agent://device:null");
}

// Moves fake time to the end of each sleep of the loop, only once the loop
// sleeps on the clock, so time spent in real requests never counts. False
// when `cond` still does not hold after `limit` of fake time.
bool step_while_sleeping(core::ManualClock& clock, std::thread::id loop, const std::function<bool()>& cond,
                         std::chrono::seconds limit) {
    const auto end = clock.now() + limit;
    for (;;) {
        std::optional<core::Clock::Time> due;
        auto loop_sleeps = [&](const std::vector<core::ManualClock::Sleeper>& sleepers) {
            due.reset();
            for (const auto& s : sleepers)
                if (s.thread == loop) due = s.deadline;
            return due || cond();
        };
        if (!clock.await(loop_sleeps) || cond()) return cond();
        if (clock.now() >= end) return false;
        clock.advance(std::min(*due, end) - clock.now());
    }
}

TEST_F(BridgeLoop, OfflineNotificationOnlyForLongDrops) {
    // Live, then down (500s) for 1 + 2 + 4 + 8 + 16 seconds, then live again.
    api.script("GET", "/bridge/poll", {{204, ""}, {500, ""}, {500, ""}, {500, ""}, {500, ""}, {500, ""}, {204, ""}});
    api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});
    LoopRun run(env);
    auto loop = run.thread.get_id();
    ASSERT_TRUE(wait_for([&] { return rec.events_copy().size() == 2; }));  // true, false
    const auto down = clock.now();

    // 19 seconds down: nothing yet, the timer of the drop still sleeps; at
    // 20: one "offline".
    ASSERT_FALSE(step_while_sleeping(
        clock, loop, [&] { return !rec.notes_copy().empty(); }, 19s));
    EXPECT_TRUE(clock.await_deadline(down + 20s));
    clock.advance(1s);
    ASSERT_TRUE(wait_for([&] { return !rec.notes_copy().empty(); }));
    EXPECT_EQ(rec.notes_copy(), std::vector<notify::NotifyKind>{notify::NotifyKind::Offline});
    // Back at 31 seconds: one "online".
    ASSERT_TRUE(step_while_sleeping(
        clock, loop, [&] { return rec.notes_copy().size() == 2; }, 20s));
    EXPECT_EQ(rec.notes_copy()[1], notify::NotifyKind::Online);
    run.request_stop();
    api.release_held();
}

TEST_F(BridgeLoop, ShortDropRaisesNothing) {
    api.script("GET", "/bridge/poll", {{204, ""}, {500, ""}, {500, ""}, {500, ""}, {204, ""}});
    api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});
    LoopRun run(env);
    // Down for 1 + 2 + 4 = 7 seconds, then live again.
    ASSERT_TRUE(step_while_sleeping(
        clock, run.thread.get_id(), [&] { return rec.events_copy().size() == 3; }, 30s));
    // Well past the 20 seconds of the old timer: still nothing. (The timer
    // runs when it runs; having seen the link live again it never notifies.)
    clock.advance(30s);
    EXPECT_TRUE(rec.notes_copy().empty());
    run.request_stop();
    api.release_held();
}

// A machine out of threads: the link's changes still reach the page, and
// the spell offline goes without its timer instead of ending the loop. In a
// process of its own, as the refusal holds for all of it.
TEST_F(BridgeLoop, ADropThatGetsNoTimerThreadIsStillReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            api.script("GET", "/bridge/poll", {{204, ""}, {500, ""}, {204, ""}});
            api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});
            core::refuse_new_threads_for_tests(true);
            LoopRun run(env);
            bool reported = step_while_sleeping(
                clock, run.thread.get_id(), [&] { return rec.events_copy().size() == 3; }, 60s);
            std::_Exit(reported && rec.notes_copy().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The loop's end ends the offline timer it started: nothing of the loop still
// waits on the env's clock once it has returned.
TEST_F(BridgeLoop, OfflineTimerEndsWithTheLoop) {
    api.script("GET", "/bridge/poll", {{204, ""}, {500, ""}});
    LoopRun run(env);
    // The loop's back-off and the timer of the drop.
    ASSERT_TRUE(clock.await_parked(2));
    run.request_stop();
    run.thread.join();
    EXPECT_TRUE(clock.sleepers().empty());
    EXPECT_TRUE(rec.notes_copy().empty());
}

}  // namespace
