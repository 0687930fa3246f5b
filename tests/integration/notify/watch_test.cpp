// Reply watchers against a loopback stand-in of the API, on a manual clock.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "notify/watch.h"
#include "support/fake_api.h"
#include "support/jump_clock.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using notify::NotifyKind;
using testing_support::FakeApi;
using testing_support::FakeResponse;
using testing_support::wait_for;

namespace {

FakeResponse json(std::string body, int status = 200) { return FakeResponse{status, std::move(body)}; }
// The whole of `body` and then the end of the connection, short of the
// length announced.
FakeResponse cut(std::string body) {
    FakeResponse r{200, std::move(body)};
    r.cut = true;
    return r;
}

struct Raised {
    NotifyKind kind;
    std::string chat;
    std::string text;
    std::optional<int64_t> mid;
    bool operator==(const Raised&) const = default;
};

class WatchTest : public ::testing::Test {
protected:
    notify::WatchEnv env(core::Clock* clock = nullptr) {
        notify::WatchEnv e;
        e.api_base = api.base();
        e.user_agent = "quelt-agent/0.6.3";
        e.clock = clock ? clock : &manual;
        // The stand-in answers at once; only a failure may take long.
        e.timeout = testing_support::kWaitLimit;
        e.window_allows = [this] { return allows.load(); };
        e.prefs = [this] { return notify::Prefs{enabled.load(), true, true, notify::Lang::En}; };
        e.notify = [this](notify::NotifyRequest r) {
            std::lock_guard lock(mutex);
            raised.push_back({r.kind, r.chat, r.text, r.mid});
        };
        e.on_task_end = [this] { ++ended; };
        return e;
    }

    std::vector<Raised> notifications() {
        std::lock_guard lock(mutex);
        return raised;
    }

    // Moves fake time on while the watcher task sleeps, until `cond` holds
    // (at most three hours of it).
    bool run_until(const std::function<bool()>& cond) { return manual.run_until(cond, 3h); }

    void TearDown() override {
        // Every task must be gone before the fixture is.
        watchers->stop_all();
        EXPECT_TRUE(wait_for([&] { return ended.load() == started_tasks; }));
    }

    core::Expected<void> start(const std::string& chat, int64_t mid, std::string_view token = "tok",
                               std::string title = "Trip plan", core::Clock* clock = nullptr) {
        size_t before = watchers->size();
        auto existing = watchers->find(chat);
        auto r = notify::watch_start(watchers, chat, mid, token, std::move(title), env(clock));
        if (r && (watchers->find(chat) != existing || watchers->size() != before)) ++started_tasks;
        return r;
    }

    FakeApi api;
    core::ManualClock manual;
    std::shared_ptr<notify::Watchers> watchers = std::make_shared<notify::Watchers>();
    std::atomic<bool> allows{true};
    std::atomic<bool> enabled{true};
    std::atomic<int> ended{0};
    int started_tasks = 0;
    std::mutex mutex;
    std::vector<Raised> raised;
};

}  // namespace

TEST_F(WatchTest, ArgumentsAreCheckedInOrder) {
    const std::string chat64(64, 'a');
    struct Case {
        std::string chat;
        int64_t mid;
        std::string token;
        const char* want;
    };
    const Case cases[] = {
        {"", 0, "", "invalid chat id"},
        {chat64 + "a", 1, "t", "invalid chat id"},
        {"a.b", 1, "t", "invalid chat id"},
        {"caf\u00e9", 1, "t", "invalid chat id"},
        {"c", 0, "", "invalid message id"},
        {"c", -5, "t", "invalid message id"},
        {"c", 1, "   ", "invalid token"},
        {"c", 1, std::string(4097, 'x'), "invalid token"},
        {"c", 1, "  " + std::string(4097, 'x') + "  ", "invalid token"},
        // A token goes into a header: no line breaks, controls or inner
        // white space.
        {"c", 1, "tok\r\nX-Injected: 1", "invalid token"},
        {"c", 1, "tok en", "invalid token"},
        {"c", 1, "tok\ten", "invalid token"},
        {"c", 1, "tok\x01", "invalid token"},
        {"c", 1, "tok\u00a0en", "invalid token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto r = notify::watch_start(watchers, c.chat, c.mid, c.token, "", env());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
        EXPECT_EQ(watchers->size(), 0u);
    }
    EXPECT_EQ(api.requests().size(), 0u);
    // The longest valid forms pass.
    allows = false;
    EXPECT_TRUE(start(chat64, 1, "  " + std::string(4096, 'x') + "\n"));
    EXPECT_TRUE(start("A-z_09", INT64_MAX, "t"));
}

// A reply cut short counts as one that is not JSON, whatever of it came.
TEST_F(WatchTest, NotifiesThenFollowsTheNextAssistantMessage) {
    api.script("GET", "/chats/c1/messages/10",
               {json("not json"), json("{}", 500), json("[1]"), json(R"({"body":"no status yet"})"),
                cut(R"({"status":"error","body":"cut short"})"), json(R"({"status":"complete"})")});
    api.script("GET", "/chats/c1",
               {cut(R"({"messages":[{"role":"assistant","id":11}]})"),
                json(R"({"messages":[{"role":"assistant","id":12},{"role":"user","id":13},{"role":"assistant","id":15},
                   {"role":"assistant","id":9},{"role":"assistant","id":11.5},{"role":"assistant","id":"14"},
                   {"role":"assistant","id":18446744073709551615},"x"]})"),
                json(R"({"messages":[{"role":"assistant","id":12}]})"), json(R"({"messages":"none"})")});
    api.script("GET", "/chats/c1/messages/12",
               {json(R"({"status":"pending"})"), json(R"({"status":"error","body":"Rate limit"})")});

    ASSERT_TRUE(start("c1", 10, "  tok  "));
    ASSERT_TRUE(run_until([&] { return ended.load() == 1; }));

    EXPECT_EQ(notifications(), (std::vector<Raised>{{NotifyKind::Done, "Trip plan", "", 10},
                                                    {NotifyKind::Failed, "Trip plan", "Rate limit", 12}}));
    EXPECT_EQ(api.count("GET", "/chats/c1/messages/15"), 0u);
    EXPECT_EQ(api.count("GET", "/chats/c1/messages/11"), 0u);
    // Two searches after message 10 (the first cut short); two after
    // message 12 (nothing newer).
    EXPECT_EQ(api.count("GET", "/chats/c1"), 4u);
    for (const auto& r : api.requests()) {
        EXPECT_EQ(r.header("Authorization"), "Bearer tok");
        EXPECT_EQ(r.header("User-Agent"), "quelt-agent/0.6.3");
    }
    EXPECT_EQ(watchers->size(), 0u);
}

TEST_F(WatchTest, UnauthorizedEndsSilently) {
    api.script("GET", "/chats/c1/messages/10", {json(R"({"status":"pending"})"), json("{}", 401)});
    ASSERT_TRUE(start("c1", 10));
    ASSERT_TRUE(run_until([&] { return ended.load() == 1; }));
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(api.count("GET", "/chats/c1"), 0u);
    EXPECT_EQ(watchers->size(), 0u);
}

TEST_F(WatchTest, RefusedSearchEndsTheWatcher) {
    api.script("GET", "/chats/c1/messages/10", {json(R"({"status":"done","body":"ok"})")});
    api.script("GET", "/chats/c1", {json("{}", 401)});
    ASSERT_TRUE(start("c1", 10, "tok", ""));
    ASSERT_TRUE(run_until([&] { return ended.load() == 1; }));
    EXPECT_EQ(notifications(), (std::vector<Raised>{{NotifyKind::Done, "", "ok", 10}}));
    EXPECT_EQ(api.count("GET", "/chats/c1"), 1u);
}

TEST_F(WatchTest, NoRequestWhileTheUserLooksOrNotificationsAreOff) {
    api.set_default("GET", "/chats/c1/messages/10", json(R"({"status":"pending"})"));
    allows = false;
    ASSERT_TRUE(start("c1", 10));
    manual.run_until([] { return false; }, 30s);
    allows = true;
    enabled = false;
    manual.run_until([] { return false; }, 30s);
    EXPECT_EQ(api.count("GET", "/chats/c1/messages/10"), 0u);
    enabled = true;
    ASSERT_TRUE(run_until([&] { return api.count("GET", "/chats/c1/messages/10") >= 1; }));
}

TEST_F(WatchTest, ScheduleEndsAfterTwoHours) {
    api.set_default("GET", "/chats/c1/messages/10", json(R"({"status":"pending"})"));
    testing_support::JumpClock jump;
    ASSERT_TRUE(start("c1", 10, "tok", "Trip plan", &jump));
    ASSERT_TRUE(wait_for([&] { return ended.load() == 1; }));
    auto waits = jump.waits();
    // Every 2 seconds for the first 5 minutes, then every 10 seconds, until
    // 7,200 seconds have passed.
    ASSERT_EQ(waits.size(), 151u + 690u);
    for (size_t i = 0; i < waits.size(); ++i) {
        ASSERT_EQ(waits[i], i < 151 ? 2000ms : 10000ms) << i;
    }
    EXPECT_EQ(api.count("GET", "/chats/c1/messages/10"), waits.size());
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(watchers->size(), 0u);
}

// A machine out of threads: the start fails with the reason and leaves no
// watcher behind, so the same message can be watched once threads can be
// had again. In a process of its own, as the refusal holds for all of it.
TEST_F(WatchTest, AWatcherThatGetsNoThreadIsNotKept) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            allows = false;  // keep the task idle
            core::refuse_new_threads_for_tests(true);
            auto refused = notify::watch_start(watchers, "c", 10, "tok", "", env());
            core::refuse_new_threads_for_tests(false);
            if (refused || refused.error() != "no thread could be started for it (Resource temporarily "
                                              "unavailable (os error 11))")
                std::_Exit(1);
            if (watchers->size() != 0) std::_Exit(2);
            auto again = notify::watch_start(watchers, "c", 10, "tok", "", env());
            std::_Exit(again && watchers->find("c") ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(WatchTest, OneWatcherPerChatAndAtMostEight) {
    allows = false;  // keep the tasks idle
    ASSERT_TRUE(start("c", 10));
    auto first = watchers->find("c");
    ASSERT_TRUE(start("c", 10, "other-token", "other title"));
    EXPECT_EQ(watchers->find("c"), first);
    EXPECT_FALSE(first->is_stopped());

    // A new message for the chat replaces the watcher; the old task ends
    // without touching the new entry.
    ASSERT_TRUE(start("c", 11));
    auto second = watchers->find("c");
    EXPECT_NE(second, first);
    EXPECT_TRUE(first->is_stopped());
    ASSERT_TRUE(wait_for([&] { return ended.load() == 1; }));
    EXPECT_EQ(watchers->find("c"), second);

    // Eight watchers in all: a ninth chat evicts the oldest.
    for (int i = 1; i < 8; ++i) ASSERT_TRUE(start("chat" + std::to_string(i), 5));
    EXPECT_EQ(watchers->size(), 8u);
    ASSERT_TRUE(start("chat8", 5));
    EXPECT_EQ(watchers->size(), 8u);
    EXPECT_EQ(watchers->find("c"), nullptr);
    EXPECT_TRUE(second->is_stopped());
    EXPECT_NE(watchers->find("chat1"), nullptr);
    ASSERT_TRUE(wait_for([&] { return ended.load() == 2; }));
}
