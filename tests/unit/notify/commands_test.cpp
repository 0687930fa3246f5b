// The page commands of the notifications, through the dispatcher.
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "app/command_list.h"
#include "app/state.h"
#include "notify/notifier.h"
#include "notify/watch.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

// A PageCall with a fixed command, args, window label and page URL. It turns the first resolve or
// reject into one text answer, so a test can compare the dispatcher's reply with a plain string.
class FakeCall final : public shell::PageCall {
public:
    FakeCall(std::string command, core::OrderedJson args) : m_command(std::move(command)), m_args(std::move(args)) {}
    const std::string& command() const override { return m_command; }
    const core::OrderedJson& args() const override { return m_args; }
    bool is_bytes_payload() const override { return false; }
    const std::string& window_label() const override { return m_label; }
    const std::string& page_url() const override { return m_url; }
    // The value is dumped as compact JSON, so answers read like ok: "skipped" or ok: null.
    void resolve(core::OrderedJson value) override { settle(core::dump_compact(value), true); }
    void reject(std::string error) override { settle(std::move(error), false); }

    // "ok: <json>" or "error: <text>", once answered.
    std::string answer() {
        // Waits up to kWaitLimit. A call that is never answered gives "no answer", so the test
        // fails on the comparison instead of hanging.
        if (m_future.wait_for(testing_support::kWaitLimit) != std::future_status::ready) return "no answer";
        return m_future.get();
    }

private:
    // The exchange lets only the first settle reach the promise. A second set_value on a
    // std::promise throws.
    void settle(std::string text, bool ok) {
        if (!m_settled.exchange(true)) m_promise.set_value((ok ? "ok: " : "error: ") + text);
    }

    std::string m_command;
    core::OrderedJson m_args;
    std::string m_label = "main";
    std::string m_url = "quelt://localhost/index.html";
    std::atomic<bool> m_settled{false};
    std::promise<std::string> m_promise;
    // Declared after m_promise, so the promise already exists when the future is taken from it.
    std::future<std::string> m_future = m_promise.get_future();
};

// Shared by every test: commands are registered once per suite against these states, and SetUp
// refills the states for each test.
commands::Table table;
app::States states;

// Parses args as ordered JSON and dereferences the result, so args must be valid JSON. Returns
// "not found" when no command of that name is registered.
std::string call(const std::string& command, std::string_view args) {
    auto c = std::make_shared<FakeCall>(command, *core::parse_json_ordered(args));
    if (!table.dispatch(c)) return "not found";
    return c->answer();
}

class CommandsTest : public ::testing::Test {
protected:
    // Registration binds the commands to the global states once; each test then swaps in its own
    // watchers and notifier.
    static void SetUpTestSuite() { app::register_all_commands(table, states); }
    void SetUp() override {
        states.watchers.set(watchers);
        // The first Prefs field is false, and the agent_notify cases rely on this as notifications
        // being off.
        states.notifier.set(std::make_shared<notify::Notifier>(dir / "notifications.json",
                                                               notify::Prefs{false, true, true, notify::Lang::En}));
    }
    // Clears both, so no test's watchers or notifier outlive its temporary folder.
    void TearDown() override {
        states.watchers.reset();
        states.notifier.reset();
    }

    testing_support::TempDir dir;
    std::shared_ptr<notify::Watchers> watchers = std::make_shared<notify::Watchers>();
};

}  // namespace

// Each bad argument is reported with the key it concerns: a missing required key, a wrong JSON
// type, or an unknown variant. Null optional fields are accepted, and a kind may also be given as
// an object keyed by its name.
TEST_F(CommandsTest, AgentNotifyArguments) {
    struct Case {
        const char* args;
        std::string want;
    };
    // The variant list that appears in the unknown-variant error.
    const std::string kinds = "`done`, `failed`, `network`, `approval`, `offline`, `online`, `unlinked`, `test`";
    const Case cases[] = {
        {R"({})", "error: command agent_notify missing required key kind"},
        {R"({"kind":null})",
         "error: invalid args `kind` for command `agent_notify`: invalid type: null, expected variant identifier"},
        {R"({"kind":"Done"})",
         "error: invalid args `kind` for command `agent_notify`: unknown variant `Done`, expected one of " + kinds},
        {R"({"kind":"done","mid":12.5})",
         "error: invalid args `mid` for command `agent_notify`: invalid type: floating point `12.5`, expected i64"},
        {R"({"kind":"done","mid":"12"})",
         "error: invalid args `mid` for command `agent_notify`: invalid type: string \"12\", expected i64"},
        {R"({"kind":"done","chat":5})",
         "error: invalid args `chat` for command `agent_notify`: invalid type: integer `5`, expected a string"},
        // Notifications are off in this fixture: every kind but test and
        // approval is skipped before the desktop is asked anything.
        {R"({"kind":"done","chat":null,"text":null,"mid":null})", R"(ok: "skipped")"},
        {R"({"kind":{"failed":null},"mid":7})", R"(ok: "skipped")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(call("agent_notify", c.args), c.want);
    }
}

TEST_F(CommandsTest, AgentWatchReplyArguments) {
    struct Case {
        const char* args;
        const char* want;
    };
    const Case cases[] = {
        {R"({"chat":"c","mid":1})", "error: command agent_watch_reply missing required key token"},
        {R"({"chat":"c","mid":12.5,"token":"t"})",
         "error: invalid args `mid` for command `agent_watch_reply`: invalid type: floating point `12.5`, expected i64"},
        {R"({"chat":"c.d","mid":0,"token":""})", "error: invalid chat id"},
        {R"({"chat":"c","mid":0,"token":"t"})", "error: invalid message id"},
        {R"({"chat":"c","mid":3,"token":"a\r\nb"})", "error: invalid token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(call("agent_watch_reply", c.args), c.want);
    }
    // None of the rejected calls may leave a watcher behind.
    EXPECT_EQ(watchers->size(), 0u);
}

// Starts a real watcher against an unreachable local address, with polling disabled. It then
// checks that agent_unwatch_reply stops and removes the watcher, and that an unknown chat still
// answers null.
TEST_F(CommandsTest, UnwatchStopsTheChatsWatcher) {
    core::ManualClock clock;
    std::atomic<int> ended{0};
    notify::WatchEnv env;
    env.api_base = "http://127.0.0.1:1";
    env.clock = &clock;
    env.window_allows = [] { return false; };  // never polls
    env.on_task_end = [&] { ++ended; };
    ASSERT_TRUE(notify::watch_start(watchers, "c1", 10, "t", "", env));
    // The task uses the clock and the count above: it ends before they go.
    testing_support::ScopeExit end_task([&] {
        // Runs even if an assertion returns early, so the watcher task is stopped before the clock
        // and counter are destroyed.
        watchers->stop_all();
        EXPECT_TRUE(testing_support::wait_for([&] { return ended.load() == 1; }));
    });
    // Held so the watcher can still be checked after unwatch removes it from the set.
    auto watcher = watchers->find("c1");
    ASSERT_TRUE(watcher);

    EXPECT_EQ(call("agent_unwatch_reply", R"({"chat":"c1"})"), "ok: null");
    EXPECT_TRUE(watcher->is_stopped());
    EXPECT_EQ(watchers->size(), 0u);
    // The task wakes from its sleep at once; no fake time has to pass.
    EXPECT_TRUE(testing_support::wait_for([&] { return ended.load() == 1; }));
    EXPECT_EQ(call("agent_unwatch_reply", R"({"chat":"nobody"})"), "ok: null");
}
