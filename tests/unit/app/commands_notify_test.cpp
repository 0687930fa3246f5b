/*
 * Drives the notification commands through a dispatch table with fake calls, checking their
 * replies, the preferences file on disk and the reply watchers. The table and states are shared by
 * every test in the file. SetUp registers the commands and installs a notifier loaded from the
 * fixture's temp folder, along with a fresh set of watchers. TearDown resets both, so each test
 * starts from default preferences.
 */
#include "app/commands_notify.h"

#include <gtest/gtest.h>

#include "app/state.h"
#include "commands/table.h"
#include "notify/notifier.h"
#include "notify/watch.h"
#include "support/fake_call.h"
#include "support/temp_dir.h"

namespace {

using core::OrderedJson;
using testing_support::FakeCall;
using testing_support::TempDir;

commands::Table table;
app::States states;

// Dispatches one command and waits for its answer. A missing answer becomes the error "no answer",
// so the test fails on an expectation instead of reading an empty value.
core::Expected<OrderedJson> call(const std::string& command, const OrderedJson& args) {
    auto c = std::make_shared<FakeCall>(command, args);
    EXPECT_TRUE(table.dispatch(c)) << command;
    // The commands tried here run inline; agent_set_notify_prefs answers once
    // its file is written on the pool.
    auto answer = c->wait();
    EXPECT_TRUE(answer) << command;
    return answer ? *answer : core::Expected<OrderedJson>(core::fail("no answer"));
}

class NotifyCommands : public ::testing::Test {
protected:
    void SetUp() override {
        table.add_all(app::notify_commands(states));
        // The file does not exist yet, so the notifier starts from the defaults that the first
        // test reads back.
        states.notifier.set(notify::notifier_load(m_dir / "cfg/notifications.json"));
        states.watchers.set(std::make_shared<notify::Watchers>());
    }
    void TearDown() override {
        states.notifier.reset();
        states.watchers.reset();
    }
    TempDir m_dir;
};

TEST_F(NotifyCommands, NotifyPrefsRoundTrip) {
    EXPECT_EQ(call("agent_notify_prefs", OrderedJson::object())->dump(),
              R"({"enabled":true,"sound":true,"preview":true,"lang":"fa"})");

    struct Case {
        const char* name;
        const char* prefs;
        const char* stored;  // nullptr: the call fails and nothing changes
    } cases[] = {
        {"partial object", R"({"sound":false,"lang":"en","other":[1]})",
         R"({"enabled":true,"sound":false,"preview":true,"lang":"en"})"},
        {"empty object gives the defaults", "{}", R"({"enabled":true,"sound":true,"preview":true,"lang":"fa"})"},
        {"array holding only false", "[false]", R"({"enabled":false,"sound":true,"preview":true,"lang":"fa"})"},
        {"unknown language", R"({"lang":"de"})", nullptr},
        {"null field", R"({"enabled":null})", nullptr},
    };
    // last tracks what the notifier must report after each case. Missing fields take the defaults
    // rather than the previous values: after the first case stores lang "en", "{}" brings back
    // "fa". Unknown keys such as "other" are dropped, and a failing case leaves last unchanged.
    std::string last = R"({"enabled":true,"sound":true,"preview":true,"lang":"fa"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("agent_set_notify_prefs", OrderedJson{{"prefs", OrderedJson::parse(c.prefs)}});
        if (c.stored) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->dump(), c.stored);
            last = c.stored;
            EXPECT_EQ(testing_support::read_file(m_dir / "cfg/notifications.json"), c.stored);
        } else {
            ASSERT_FALSE(r.has_value());
            // rfind at position 0 checks that the error starts with this prefix; the rest of the
            // message names the reason.
            EXPECT_EQ(r.error().rfind("invalid args `prefs` for command `agent_set_notify_prefs`: ", 0), 0u)
                << r.error();
        }
        // Reading back after every case, failures included, shows that a rejected call changed
        // nothing.
        EXPECT_EQ(call("agent_notify_prefs", OrderedJson::object())->dump(), last);
    }
    // Without the prefs key, the call fails with the missing-key error instead of a parse error.
    auto missing = call("agent_set_notify_prefs", OrderedJson::object());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "command agent_set_notify_prefs missing required key prefs");
}

// The file holds the new preferences by the time the answer arrives: a page
// that reads it, or a program that ends, right after the answer finds them.
// Many rounds, since a write that trails the answer loses only sometimes.
TEST_F(NotifyCommands, SetNotifyPrefsAnswersOnceTheFileIsWritten) {
    const std::string file = m_dir / "cfg/notifications.json";
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // Consecutive rounds always differ in sound, so a file that still holds the previous
        // round's write fails the comparison. Round 0 stores sound true and lang "en"; round 1
        // stores sound false and lang "fa".
        const OrderedJson prefs = {{"sound", round % 2 == 0}, {"lang", round % 3 == 0 ? "en" : "fa"}};
        auto r = call("agent_set_notify_prefs", OrderedJson{{"prefs", prefs}});
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_EQ(testing_support::read_file(file), r->dump());
    }
}

TEST_F(NotifyCommands, PrefsHoldInMemoryWhenTheFileCannotBeWritten) {
    // A file named blocker makes the notifier's folder impossible to create, so the write fails.
    // The call still succeeds, and the new value holds in memory.
    m_dir.write("blocker", "a file where the folder should be");
    states.notifier.set(notify::notifier_load(m_dir / "blocker/sub/notifications.json"));
    auto r = call("agent_set_notify_prefs", OrderedJson{{"prefs", {{"enabled", false}}}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->dump(), R"({"enabled":false,"sound":true,"preview":true,"lang":"fa"})");
    EXPECT_EQ(call("agent_notify_prefs", OrderedJson::object())->dump(), r->dump());
}

TEST_F(NotifyCommands, UnwatchReplyStopsTheChatsWatcher) {
    auto& watchers = *states.watchers.get();
    auto watcher = watchers.start("chat-1", 5);
    ASSERT_TRUE(watcher);
    // Unwatching another chat answers null and leaves this watcher running.
    EXPECT_EQ(*call("agent_unwatch_reply", OrderedJson{{"chat", "other"}}), nullptr);
    EXPECT_FALSE(watcher->is_stopped());
    EXPECT_EQ(*call("agent_unwatch_reply", OrderedJson{{"chat", "chat-1"}}), nullptr);
    EXPECT_TRUE(watcher->is_stopped());
    // Stopping the watcher also removes it from the set.
    EXPECT_EQ(watchers.size(), 0u);
    EXPECT_EQ(call("agent_unwatch_reply", OrderedJson::object()).error(),
              "command agent_unwatch_reply missing required key chat");
}

}  // namespace
