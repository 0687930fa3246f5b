#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "bridge/loop.h"
#include "bridge/status.h"
#include "support/fake_api.h"
#include "support/jump_clock.h"
#include "support/temp_dir.h"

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
    std::optional<std::string> token = "secret";
    int forgets = 0;

    // The env shares the recorder and the clock: offline timers may fire
    // after the test body has ended.
    static bridge::BridgeEnv env(const std::shared_ptr<Recorder>& self, FakeApi& api,
                                 std::shared_ptr<core::Clock> clock) {
        bridge::BridgeEnv e;
        e.clock = std::move(clock);
        e.api_base = api.base();
        e.client = std::make_shared<core::http::Client>(core::http::Options{40s, "quelt-agent/0.6.3", {}});
        e.status = std::make_shared<bridge::Status>();
        e.device_token = [self] {
            std::lock_guard l(self->mutex);
            return self->token;
        };
        e.device_forget = [self] {
            std::lock_guard l(self->mutex);
            self->token.reset();
            ++self->forgets;
        };
        e.notify = [self](notify::NotifyKind k) {
            std::lock_guard l(self->mutex);
            self->notes.push_back(k);
        };
        e.emit = [self](const std::string& name, const core::OrderedJson& payload) {
            std::lock_guard l(self->mutex);
            self->events.push_back(name + ":" + payload.dump());
        };
        e.start_call = [self](std::string secret, tools::ToolCall call) {
            std::lock_guard l(self->mutex);
            EXPECT_EQ(secret, "secret");
            self->calls.push_back(std::move(call));
        };
        return e;
    }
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

struct LoopRun {
    std::jthread thread;
    LoopRun(bridge::BridgeEnv env) : thread([env](std::stop_token st) { bridge::bridge_loop(env, st); }) {}
};

TEST(BridgeLoop, PollsAgainAtOnceAfter204AndReadsCalls) {
    FakeApi api;
    api.script("GET", "/bridge/poll",
               {{204, ""},
                {200, R"({"call":{"id":"c1","tool":"read_file","args":{"path":"a"},"chat":"k","workspace":"/w"}})"},
                {200, R"({"call":null})"},
                {200, "not json"},
                {200, R"({"call":{"id":"c2"}})"},
                {200, R"({"call":["c3","shell",{"command":"ls"}]})"}});
    api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});
    auto clock_ptr = std::make_shared<core::ManualClock>();
    auto rec_ptr = std::make_shared<Recorder>();
    auto& rec = *rec_ptr;
    {
        LoopRun run(Recorder::env(rec_ptr, api, clock_ptr));
        ASSERT_TRUE(api.wait_count("GET", "/bridge/poll", 7));
        api.release_held();
        run.thread.request_stop();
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
TEST(BridgeLoop, AnswerCutShortIsStillAnAnswer) {
    FakeApi api;
    FakeResponse call{200, R"({"call":["c1","shell",{"command":"ls"}]})"};
    call.cut = true;
    api.script("GET", "/bridge/poll", {call});
    api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});
    auto clock_ptr = std::make_shared<core::ManualClock>();
    auto rec_ptr = std::make_shared<Recorder>();
    auto& rec = *rec_ptr;
    {
        LoopRun run(Recorder::env(rec_ptr, api, clock_ptr));
        // A back-off would wait on the manual clock, which never moves here.
        EXPECT_TRUE(api.wait_count("GET", "/bridge/poll", 2));
        run.thread.request_stop();
        api.release_held();
    }
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(rec.events_copy(), std::vector<std::string>{"agent://connection:true"});
}

TEST(BridgeLoop, HeldPollCountsAsLiveAfterOneAndAHalfSeconds) {
    FakeApi api;
    api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});
    auto clock_ptr = std::make_shared<core::ManualClock>();
    auto& clock = *clock_ptr;
    auto rec_ptr = std::make_shared<Recorder>();
    auto& rec = *rec_ptr;
    LoopRun run(Recorder::env(rec_ptr, api, clock_ptr));
    ASSERT_TRUE(api.wait_count("GET", "/bridge/poll", 1));
    clock.advance(1400ms);
    ASSERT_TRUE(api.count("GET", "/bridge/poll") == 1);
    EXPECT_TRUE(rec.events_copy().empty());
    clock.advance(100ms);
    ASSERT_TRUE(wait_for([&] { return !rec.events_copy().empty(); }));
    EXPECT_EQ(rec.events_copy(), std::vector<std::string>{"agent://connection:true"});
    EXPECT_EQ(api.count("GET", "/bridge/poll"), 1u);
    run.thread.request_stop();
    api.release_held();
}

// A poll held open on the connection the last one left open, then dropped
// unanswered: the link is down and the next poll waits for the back-off.
TEST(BridgeLoop, DroppedPollWaitsBeforePollingAgain) {
    FakeApi api;
    FakeResponse dropped{204, "", "text/plain", 0ms, true};
    dropped.drop = true;
    api.script("GET", "/bridge/poll", {{204, ""}, dropped});
    api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});
    auto clock_ptr = std::make_shared<core::ManualClock>();
    auto& clock = *clock_ptr;
    auto rec_ptr = std::make_shared<Recorder>();
    auto& rec = *rec_ptr;
    LoopRun run(Recorder::env(rec_ptr, api, clock_ptr));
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
    run.thread.request_stop();
    api.release_held();
}

TEST(BridgeLoop, BacksOffOnFailuresAndForgetsOn401) {
    FakeApi api;
    std::vector<FakeResponse> script(7, FakeResponse{500, "oops"});
    script[2] = {404, ""};
    script[3] = {403, ""};
    script.push_back({204, ""});
    script.push_back({500, ""});
    script.push_back({401, ""});
    api.script("GET", "/bridge/poll", script);
    auto clock_ptr = std::make_shared<testing_support::JumpClock>();
    auto& clock = *clock_ptr;
    auto rec_ptr = std::make_shared<Recorder>();
    auto& rec = *rec_ptr;
    std::vector<std::chrono::milliseconds> waits;
    {
        LoopRun run(Recorder::env(rec_ptr, api, clock_ptr));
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

TEST(BridgeLoop, OfflineNotificationOnlyForLongDrops) {
    FakeApi api;
    // Live, then down (500s) for 1 + 2 + 4 + 8 + 16 seconds, then live again.
    api.script("GET", "/bridge/poll", {{204, ""}, {500, ""}, {500, ""}, {500, ""}, {500, ""}, {500, ""}, {204, ""}});
    api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});
    auto clock_ptr = std::make_shared<core::ManualClock>();
    auto& clock = *clock_ptr;
    auto rec_ptr = std::make_shared<Recorder>();
    auto& rec = *rec_ptr;
    LoopRun run(Recorder::env(rec_ptr, api, clock_ptr));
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
    run.thread.request_stop();
    api.release_held();
}

TEST(BridgeLoop, ShortDropRaisesNothing) {
    FakeApi api;
    api.script("GET", "/bridge/poll", {{204, ""}, {500, ""}, {500, ""}, {500, ""}, {204, ""}});
    api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});
    auto clock_ptr = std::make_shared<core::ManualClock>();
    auto& clock = *clock_ptr;
    auto rec_ptr = std::make_shared<Recorder>();
    auto& rec = *rec_ptr;
    LoopRun run(Recorder::env(rec_ptr, api, clock_ptr));
    // Down for 1 + 2 + 4 = 7 seconds, then live again.
    ASSERT_TRUE(step_while_sleeping(
        clock, run.thread.get_id(), [&] { return rec.events_copy().size() == 3; }, 30s));
    // Well past the 20 seconds of the old timer: still nothing. (The timer
    // runs when it runs; having seen the link live again it never notifies.)
    clock.advance(30s);
    EXPECT_TRUE(rec.notes_copy().empty());
    run.thread.request_stop();
    api.release_held();
}

}  // namespace
