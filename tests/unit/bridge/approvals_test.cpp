// The approvals registry and its four page commands.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bridge/approvals.h"
#include "bridge/commands.h"
#include "commands/table.h"
#include "core/clock.h"
#include "core/json.h"
#include "shell/shell.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using bridge::ApprovalAnswer;
using bridge::ApprovalMode;
using bridge::Approvals;
using bridge::WaitOutcome;
using core::OrderedJson;
using namespace std::chrono_literals;

// Builds an exec-kind call view with fixed text; only the call id, the chat and the tool vary
// between tests.
tools::ToolCallView view(const std::string& id, const std::string& chat = "c1", const std::string& tool = "shell") {
    tools::ToolCallView v;
    v.call_id = id;
    v.chat = chat;
    v.tool = tool;
    v.kind = tools::ToolKind::Exec;
    v.summary = "ls";
    v.detail = "ls -la";
    v.lang = "bash";
    v.cwd = ".";
    return v;
}

// Runs approvals_wait on another thread, as the runner's task does; the
// channel is closed on the test's way out so that the wait always ends.
testing_support::Background<WaitOutcome> wait_async(Approvals& a, const std::string& id,
                                                    std::shared_ptr<bridge::AnswerChannel> channel, core::Clock& clock,
                                                    core::Clock::Duration limit = 540s) {
    // The deadline is fixed here, before the thread starts, so a manual clock can wait for exactly
    // this deadline.
    auto deadline = clock.now() + limit;
    return testing_support::Background<WaitOutcome>(
        [&a, id, channel, &clock, deadline] { return bridge::approvals_wait(a, id, channel, deadline, clock); },
        [channel] { channel->close(); });
}

TEST(Approvals, AnsweredOnceOnly) {
    Approvals a;
    auto channel = a.add_pending(view("k1"));
    auto outcome = wait_async(a, "k1", channel, core::real_clock());
    // The first answer is accepted and delivered to the waiter. A second answer to the same id is
    // refused, and the entry leaves the pending list.
    EXPECT_TRUE(bridge::approvals_answer(a, "k1", ApprovalAnswer::Always));
    EXPECT_FALSE(bridge::approvals_answer(a, "k1", ApprovalAnswer::Allow));
    EXPECT_EQ(outcome.get(), WaitOutcome::Always);
    EXPECT_TRUE(a.pending_views().empty());
}

TEST(Approvals, AnswerAfterTheTimeOutIsRefused) {
    Approvals a;
    core::ManualClock clock;
    auto channel = a.add_pending(view("k1"));
    const auto start = clock.now();
    auto outcome = wait_async(a, "k1", channel, clock);
    // The test first waits until a waiter is blocked on exactly this deadline, then moves the
    // clock the full 540 s to it.
    ASSERT_TRUE(clock.await_deadline(start + 540s));
    clock.advance(540s);
    EXPECT_EQ(outcome.get(), WaitOutcome::TimedOut);
    // A late answer is refused, and the entry is gone once the wait has timed out.
    EXPECT_FALSE(bridge::approvals_answer(a, "k1", ApprovalAnswer::Allow));
    EXPECT_TRUE(a.pending_views().empty());
}

TEST(Approvals, AnswerToAWaiterThatGaveUpIsRefused) {
    // The entry is still there but its waiter has stopped listening.
    Approvals a;
    auto channel = a.add_pending(view("k1"));
    // Closing the channel stands for a waiter that stopped listening. The answer is refused and
    // the entry is dropped.
    channel->close();
    EXPECT_FALSE(bridge::approvals_answer(a, "k1", ApprovalAnswer::Allow));
    EXPECT_TRUE(a.pending_views().empty());
}

TEST(Approvals, ReplacedPendingCallEndsClosedAndKeepsTheNewEntry) {
    Approvals a;
    auto first = a.add_pending(view("k1"));
    auto first_outcome = wait_async(a, "k1", first, core::real_clock());
    // Adding a second pending call under the same id closes the first channel, which ends the
    // first waiter with Closed.
    auto second = a.add_pending(view("k1", "c2"));
    EXPECT_EQ(first_outcome.get(), WaitOutcome::Closed);
    // The first waiter's clean-up must not take the second call's entry.
    ASSERT_EQ(a.pending_views().size(), 1u);
    EXPECT_EQ(a.pending_views()[0].chat, "c2");
    auto second_outcome = wait_async(a, "k1", second, core::real_clock());
    EXPECT_TRUE(bridge::approvals_answer(a, "k1", ApprovalAnswer::Deny));
    EXPECT_EQ(second_outcome.get(), WaitOutcome::Deny);
}

TEST(Approvals, StopDeniesPendingAndSignalsRunning) {
    Approvals a;
    auto channel = a.add_pending(view("p"));
    auto outcome = wait_async(a, "p", channel, core::real_clock());
    // Stopping a pending call answers its waiter with Deny.
    EXPECT_TRUE(bridge::approvals_stop(a, "p"));
    EXPECT_EQ(outcome.get(), WaitOutcome::Deny);

    // Stopped before its runner waits: the stored signal ends the next wait
    // at once; a second stop adds nothing.
    auto signal = a.add_running("r");
    EXPECT_TRUE(bridge::approvals_stop(a, "r"));
    EXPECT_TRUE(bridge::approvals_stop(a, "r"));
    // The stored stop makes a wait with no deadline return at once. Only one signal is stored:
    // after it is taken, nothing is left.
    EXPECT_TRUE(signal->wait_until(core::Clock::Time::max()));
    EXPECT_FALSE(signal->try_take());

    // The entry stays until the runner ends it.
    EXPECT_TRUE(bridge::approvals_stop(a, "r"));
    // Ending the running entry with its own signal removes it. From then on, as for ids never
    // seen, stop and answer return false.
    a.end_running("r", signal);
    EXPECT_FALSE(bridge::approvals_stop(a, "r"));
    EXPECT_FALSE(bridge::approvals_stop(a, "never-seen"));
    EXPECT_FALSE(bridge::approvals_answer(a, "never-seen", ApprovalAnswer::Allow));
}

TEST(Approvals, ModesAndRememberedPairs) {
    Approvals a;
    EXPECT_EQ(a.mode("c1"), ApprovalMode::Ask);
    // Modes are kept per chat id. The empty id acts as just another key here, since c2 still reads
    // Ask after it is set.
    bridge::approvals_set_mode(a, "", ApprovalMode::Everything);
    bridge::approvals_set_mode(a, "c1", ApprovalMode::Readonly);
    EXPECT_EQ(a.mode(""), ApprovalMode::Everything);
    EXPECT_EQ(a.mode("c1"), ApprovalMode::Readonly);
    EXPECT_EQ(a.mode("c2"), ApprovalMode::Ask);

    bridge::approvals_remember(a, "A", "shell");
    // Remembering the same pair twice is accepted, and remembering is per chat-and-tool pair.
    bridge::approvals_remember(a, "A", "shell");
    EXPECT_TRUE(a.is_remembered("A", "shell"));
    EXPECT_FALSE(a.is_remembered("B", "shell"));
    EXPECT_FALSE(a.is_remembered("A", "docker"));
}

TEST(Approvals, ChoiceReaders) {
    struct Case {
        const char* json;
        std::optional<ApprovalMode> mode;
    };
    // Modes are read from lowercase strings, except Auto, which is read only from a one-key object
    // with a null value. Wrong case, unknown names, numbers, a non-null value and a two-key object
    // are all rejected.
    const Case cases[] = {
        {R"("ask")", ApprovalMode::Ask},
        {R"("everything")", ApprovalMode::Everything},
        {R"({"auto": null})", ApprovalMode::Auto},
        {R"("Ask")", std::nullopt},
        {R"("never")", std::nullopt},
        {R"(2)", std::nullopt},
        {R"({"auto": 1})", std::nullopt},
        {R"({"auto": null, "ask": null})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = bridge::read_approval_mode(OrderedJson::parse(c.json));
        ASSERT_EQ(read.has_value(), c.mode.has_value());
        if (c.mode) {
            EXPECT_EQ(*read, *c.mode);
        }
    }
    // Answers use the same forms: an object key with a null value reads, but a string in capitals
    // does not.
    EXPECT_EQ(*bridge::read_approval_answer(OrderedJson::parse(R"({"deny": null})")), ApprovalAnswer::Deny);
    EXPECT_FALSE(bridge::read_approval_answer(OrderedJson::parse(R"("ALLOW")")));
}

// ---- the commands through the dispatcher ----

class FakeCall : public shell::PageCall {
public:
    // A page call that records the dispatcher's resolve or reject, so the test can read the result
    // after dispatch.
    FakeCall(std::string command, OrderedJson args) : m_command(std::move(command)), m_args(std::move(args)) {}
    const std::string& command() const override { return m_command; }
    const OrderedJson& args() const override { return m_args; }
    bool is_bytes_payload() const override { return false; }
    const std::string& window_label() const override { return m_label; }
    const std::string& page_url() const override { return m_url; }
    void resolve(OrderedJson value) override { m_answer = core::Expected<OrderedJson>(std::move(value)); }
    void reject(std::string error) override { m_answer = core::Expected<OrderedJson>(core::fail(std::move(error))); }

    std::optional<core::Expected<OrderedJson>> m_answer;

private:
    std::string m_command, m_label = "main", m_url = "quelt://localhost/index.html";
    OrderedJson m_args;
};

class ApprovalCommands : public ::testing::Test {
protected:
    // The commands are built from an env holding the handle while it is still empty. The registry
    // is set afterwards, and the tests expect the commands to act on it.
    void SetUp() override {
        bridge::Env env;
        env.approvals = m_approvals;
        m_table.add_all(bridge::page_commands(env));
        m_approvals.set(std::make_shared<Approvals>());
    }
    void TearDown() override { m_approvals.reset(); }
    Approvals& registry() { return *m_approvals.get(); }

    core::Expected<OrderedJson> call(const std::string& name, const char* args) {
        auto c = std::make_shared<FakeCall>(name, OrderedJson::parse(args));
        EXPECT_TRUE(m_table.dispatch(c));
        EXPECT_TRUE(c->m_answer.has_value()) << "inline commands answer at once";
        // A missing answer becomes an error value instead of throwing, so the test reports the
        // failure and carries on.
        return c->m_answer.value_or(core::Expected<OrderedJson>(core::fail("no answer")));
    }

    commands::Table m_table;
    core::Handle<Approvals> m_approvals;
};

TEST_F(ApprovalCommands, SetMode) {
    // A successful set resolves to JSON null.
    EXPECT_EQ(*call("agent_set_mode", R"({"chat": "c1", "mode": {"auto": null}})"), OrderedJson(nullptr));
    EXPECT_EQ(registry().mode("c1"), ApprovalMode::Auto);

    auto wrong_case = call("agent_set_mode", R"({"chat": "c1", "mode": "Ask"})");
    ASSERT_FALSE(wrong_case);
    // Argument errors are checked by prefix only, since the reader's own message follows it. A
    // rejected mode leaves the stored mode as it was.
    EXPECT_EQ(wrong_case.error().rfind("invalid args `mode` for command `agent_set_mode`: ", 0), 0u)
        << wrong_case.error();
    EXPECT_EQ(registry().mode("c1"), ApprovalMode::Auto);

    auto missing = call("agent_set_mode", R"({"mode": "ask"})");
    ASSERT_FALSE(missing);
    // A missing key is reported with this exact message.
    EXPECT_EQ(missing.error(), "command agent_set_mode missing required key chat");
}

TEST_F(ApprovalCommands, DecideStopAndPending) {
    EXPECT_EQ(*call("agent_pending", "{}"), OrderedJson::array());

    auto channel = registry().add_pending(view("k1"));
    registry().add_pending(view("k2", "c2", "write_file"));
    // Both pending calls appear, even though they come from different chats.
    auto pending = *call("agent_pending", "{}");
    ASSERT_EQ(pending.size(), 2u);
    for (const auto& item : pending) {
        std::vector<std::string> keys;
        // Each item must keep this key order, including outside and memory, which the view helper
        // never sets.
        for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"call_id", "chat", "tool", "kind", "summary", "detail", "lang",
                                                  "outside", "cwd", "memory"}));
    }

    // agent_decide returns whether the answer was taken: true the first time, false once the call
    // has been answered.
    EXPECT_EQ(*call("agent_decide", R"({"callId": "k1", "answer": "allow"})"), OrderedJson(true));
    EXPECT_EQ(*call("agent_decide", R"({"callId": "k1", "answer": "allow"})"), OrderedJson(false));
    std::optional<ApprovalAnswer> got;
    // The minimum deadline makes the wait a check only, since the answer is already in the
    // channel.
    EXPECT_EQ(channel->wait_until(got, core::Clock::Time::min()), core::WaitStatus::Value);
    EXPECT_EQ(got, ApprovalAnswer::Allow);

    EXPECT_EQ(*call("agent_stop", R"({"callId": "k2"})"), OrderedJson(true));
    EXPECT_EQ(*call("agent_stop", R"({"callId": "k2"})"), OrderedJson(false));
    // k1 was answered and k2 stopped, so nothing is pending.
    EXPECT_EQ(*call("agent_pending", "{}"), OrderedJson::array());

    // An unreadable answer gives an argument error, even for an unknown id, rather than false.
    auto bad = call("agent_decide", R"({"callId": "k9", "answer": "maybe"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("invalid args `answer` for command `agent_decide`: ", 0), 0u) << bad.error();
}

}  // namespace
