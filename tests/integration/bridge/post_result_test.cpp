/*
 * Checks the JSON body built for a tool result, and how posting that result is delivered, retried
 * or given up. `result_body` is checked as a plain string. `bridge_post_result` runs against a
 * `FakeApi` with a `JumpClock` that records each wait and returns at once, so the back-off shows
 * as a list of durations without real sleeping. Each test builds its own API, client and clock, so
 * request counts and waits start empty.
 */
#include <gtest/gtest.h>

#include "bridge/post_result.h"
#include "support/fake_api.h"
#include "support/jump_clock.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeApi;
using testing_support::FakeResponse;
using testing_support::JumpClock;

// Fills every text field and the Exec kind, so the expected bodies show each key a view adds.
// `outside` is left as it is and comes out false.
tools::ToolCallView sample_view() {
    tools::ToolCallView v;
    v.call_id = "c1";
    v.chat = "chat";
    v.tool = "shell";
    v.summary = "Run ls";
    v.detail = "ls -la";
    v.lang = "bash";
    v.cwd = ".";
    v.kind = tools::ToolKind::Exec;
    return v;
}

// Keys come out in sorted order. With no view, only call_id, output and status appear. A view adds
// its fields plus "outside", and an image adds "image" and "image_mime", which sort between detail
// and kind.
TEST(ResultBody, SortedKeysAndOptionalParts) {
    EXPECT_EQ(bridge::result_body("c1", "error", "The workspace folder  does not exist on this computer.", {}, {}),
              R"({"call_id":"c1","output":"The workspace folder  does not exist on this computer.","status":"error"})");
    EXPECT_EQ(bridge::result_body("c1", "denied", "", sample_view(), {}),
              R"({"call_id":"c1","cwd":".","detail":"ls -la","kind":"exec","lang":"bash","output":"","outside":false,)"
              R"("status":"denied","summary":"Run ls","tool":"shell"})");
    auto with_image = bridge::result_body("c1", "ok", "shot", sample_view(), tools::ToolImage{"AAAA", "image/png"});
    EXPECT_NE(with_image.find(R"("detail":"ls -la","image":"AAAA","image_mime":"image/png","kind":"exec")"),
              std::string::npos);
}

// 201, 204 and 404 all return true after a single post and no wait, so a 404 counts as delivered
// rather than as a failure to retry.
TEST(PostResult, DeliveredOnSuccessOr404) {
    for (int status : {201, 204, 404}) {
        FakeApi api;
        api.set_default("POST", "/bridge/result", {status, ""});
        JumpClock clock;
        core::http::Client client({testing_support::kWaitLimit, "quelt-agent/0.6.3", {}});
        EXPECT_TRUE(bridge::bridge_post_result({api.base(), &client, &clock}, "sec", "c1", "ok", "out", {}, {}));
        ASSERT_EQ(api.count("POST", "/bridge/result"), 1u) << status;
        auto req = api.requests("POST", "/bridge/result")[0];
        EXPECT_EQ(req.header("Authorization"), "Bearer sec");
        EXPECT_EQ(req.header("Content-Type"), "application/json");
        EXPECT_EQ(req.header("User-Agent"), "quelt-agent/0.6.3");
        EXPECT_EQ(req.body, R"({"call_id":"c1","output":"out","status":"ok"})");
        EXPECT_TRUE(clock.waits().empty());
    }
}

// The service answered, though its answer was cut short: its status counts.
TEST(PostResult, ReplyCutShortCountsByItsStatus) {
    // A cut reply with 201 or 404 is delivered on the first post. A cut 500 is treated like any
    // 500 and runs through all 12 attempts, the same count GivesUpAfterTwoMinutesOfWaits shows.
    struct Case {
        int status;
        bool delivered;
        size_t posts;
    } cases[] = {{201, true, 1}, {404, true, 1}, {500, false, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        FakeApi api;
        FakeResponse cut{c.status, R"({"ok":true})"};
        cut.cut = true;
        api.set_default("POST", "/bridge/result", cut);
        JumpClock clock;
        core::http::Client client({testing_support::kWaitLimit, {}, {}});
        EXPECT_EQ(bridge::bridge_post_result({api.base(), &client, &clock}, "s", "c1", "ok", "x", {}, {}), c.delivered);
        EXPECT_EQ(api.count("POST", "/bridge/result"), c.posts);
    }
}

// A post the service read and then dropped unanswered, on the connection an
// earlier post left open: the one retry comes after the first wait.
TEST(PostResult, DroppedPostIsRetriedOnlyAfterItsWait) {
    // The first post succeeds and leaves its connection open. The second post's first attempt is
    // dropped, so it waits 1s once and succeeds on the retry: 3 posts in all and waits of {1s}.
    FakeApi api;
    FakeResponse dropped{200, ""};
    dropped.drop = true;
    api.script("POST", "/bridge/result", {{200, ""}, dropped});
    api.set_default("POST", "/bridge/result", {200, ""});
    JumpClock clock;
    core::http::Client client({testing_support::kWaitLimit, {}, {}});
    ASSERT_TRUE(bridge::bridge_post_result({api.base(), &client, &clock}, "s", "c1", "ok", "x", {}, {}));
    ASSERT_TRUE(bridge::bridge_post_result({api.base(), &client, &clock}, "s", "c2", "ok", "y", {}, {}));
    EXPECT_EQ(api.count("POST", "/bridge/result"), 3u);
    EXPECT_EQ(clock.waits(), std::vector<std::chrono::milliseconds>{1s});
}

TEST(PostResult, GivesUpAfterTwoMinutesOfWaits) {
    FakeApi api;
    api.set_default("POST", "/bridge/result", {500, "no"});
    JumpClock clock;
    core::http::Client client({testing_support::kWaitLimit, {}, {}});
    EXPECT_FALSE(bridge::bridge_post_result({api.base(), &client, &clock}, "s", "c1", "error", "x", {}, {}));
    EXPECT_EQ(api.count("POST", "/bridge/result"), 12u);
    // Waits double from 1s to 8s, then stay at 15s. 1+2+4+8 = 15, plus 7×15 = 105, gives 120
    // seconds over 11 waits between 12 attempts.
    std::vector<std::chrono::milliseconds> expected = {1s, 2s, 4s, 8s, 15s, 15s, 15s, 15s, 15s, 15s, 15s};
    EXPECT_EQ(clock.waits(), expected);
}

TEST(PostResult, SurvivesAServerThatIsAwayForAWhile) {
    // Unreachable for the attempts at 0, 1, 3 and 7 seconds; back at 15.
    JumpClock clock;
    core::http::Client client({testing_support::kWaitLimit, {}, {}});
    FakeApi api;
    // The port is kept before stopping, so the revived server listens at the same address the post
    // keeps trying.
    int port = api.port();
    api.stop();
    std::unique_ptr<FakeApi> revived;
    // The 4th wait (8 s) brings the server back before the 5th attempt.
    struct Reviver : core::Clock {
        JumpClock& inner;
        std::function<void()> on_fourth;
        explicit Reviver(JumpClock& c) : inner(c) {}
        Time now() const override { return inner.now(); }
        WallTime wall_now() const override { return inner.wall_now(); }
        bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& l, Time d, std::stop_token s,
                        const std::function<bool()>& done) override {
            bool r = inner.wait_until(cv, l, d, s, done);
            if (inner.waits().size() == 4 && on_fourth) std::exchange(on_fourth, nullptr)();
            return r;
        }
    } reviver(clock);
    reviver.on_fourth = [&] {
        revived = std::make_unique<FakeApi>(port);
        revived->set_default("POST", "/bridge/result", {200, "{}"});
    };
    EXPECT_TRUE(bridge::bridge_post_result({"http://127.0.0.1:" + std::to_string(port), &client, &reviver}, "s", "c1",
                                           "ok", "x", {}, {}));
    std::vector<std::chrono::milliseconds> expected = {1s, 2s, 4s, 8s};
    EXPECT_EQ(clock.waits(), expected);
    // Only the fifth attempt reaches the revived server, and it succeeds, so no fifth wait is
    // recorded.
    EXPECT_EQ(revived->count("POST", "/bridge/result"), 1u);
}

}  // namespace
