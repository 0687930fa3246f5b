/*
 * Tests the command table from both sides: how Args readers turn a call's JSON arguments into
 * values or into exact error texts, and how dispatch routes a named call to its body. Inline
 * bodies answer on the dispatching thread before dispatch returns. Task bodies answer from another
 * thread. FakeCall records each answer, the thread it came on and how many answers there were.
 * Commands go into one shared table, so entries added by any test stay for later ones. Further
 * tests check early answers through resolve_now, thrown exceptions, and pool work that waits on
 * other pool work.
 */
#include "commands/table.h"

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "support/fake_call.h"

namespace {

using core::OrderedJson;
using testing_support::FakeCall;

commands::Table& table() {
    // A function-local static is built on first use and lives for the whole test program.
    // SetUpTestSuite and the tests add to this same table.
    static commands::Table t;
    return t;
}

// What one reader gave: its value as JSON, or its error text.
using Read = std::function<core::Expected<OrderedJson>(const commands::Args&)>;

// Turns a reader's result into JSON so that every reader fits Read. An error's text passes through
// unchanged.
template <class T>
core::Expected<OrderedJson> as_json(core::Expected<T> r) {
    if (!r) return core::fail(r.error());
    return OrderedJson(*r);
}
// For optional results, partial ordering picks this more specialised overload. An absent value
// becomes JSON null, so a missing key and a null one both compare equal to "null".
template <class T>
core::Expected<OrderedJson> as_json(core::Expected<std::optional<T>> r) {
    if (!r) return core::fail(r.error());
    return *r ? OrderedJson(**r) : OrderedJson(nullptr);
}

struct ArgCase {
    const char* name;
    const char* command;
    const char* args;  // JSON text
    // true when the call came with a bytes payload instead of JSON arguments.
    bool bytes;
    Read read;
    // Parsed before comparison, so "null" expects a null result, not an error.
    const char* value;  // expected JSON, or nullptr when an error is expected
    const char* error;
};

TEST(Args, ReadersFollowTheArgumentRules) {
    auto str = [](const char* k) { return Read([k](const commands::Args& a) { return as_json(a.string(k)); }); };
    auto opt_str = [](const char* k) {
        return Read([k](const commands::Args& a) { return as_json(a.opt_string(k)); });
    };
    auto integer = [](const char* k) { return Read([k](const commands::Args& a) { return as_json(a.integer(k)); }); };
    auto opt_int = [](const char* k) {
        return Read([k](const commands::Args& a) { return as_json(a.opt_integer(k)); });
    };
    auto opt_u64 = [](const char* k) { return Read([k](const commands::Args& a) { return as_json(a.opt_u64(k)); }); };
    // Reads through value<T> with a custom conversion that accepts only "done". The conversion's
    // error text is placed after the "invalid args `K` for command `X`:" prefix.
    auto kind = [](const char* k) {
        return Read([k](const commands::Args& a) {
            return a.value<OrderedJson>(k, [](const OrderedJson& v) -> core::Expected<OrderedJson> {
                if (v == "done") return v;
                return core::fail("unknown variant `x`");
            });
        });
    };

    // A missing required key gives "command X missing required key K". A wrong type or value gives
    // "invalid args `K` for command `X`:" plus a description. Null counts as absent only for
    // optional readers. 9223372036854775808 is one above the largest i64 and is refused, while the
    // largest u64 is accepted and -1 is not. With a bytes payload every reader fails, optional
    // ones too. Keys no reader asks for are ignored.
    const ArgCase cases[] = {
        {"present string", "agent_link", R"({"token":"t"})", false, str("token"), R"("t")", nullptr},
        {"missing key", "agent_watch_reply", R"({"chat":"c","mid":1})", false, str("token"), nullptr,
         "command agent_watch_reply missing required key token"},
        {"wrong type", "agent_link", R"({"token":5})", false, str("token"), nullptr,
         "invalid args `token` for command `agent_link`: invalid type: integer `5`, expected a string"},
        {"null for a required string", "agent_link", R"({"token":null})", false, str("token"), nullptr,
         "invalid args `token` for command `agent_link`: invalid type: null, expected a string"},
        {"null for an optional string", "agent_unlink", R"({"token":null})", false, opt_str("token"), "null", nullptr},
        {"missing optional string", "agent_unlink", "{}", false, opt_str("token"), "null", nullptr},
        {"optional string of the wrong type", "agent_unlink", R"({"token":[]})", false, opt_str("token"), nullptr,
         "invalid args `token` for command `agent_unlink`: invalid type: sequence, expected a string"},
        {"integer", "agent_watch_reply", R"({"mid":-7})", false, integer("mid"), "-7", nullptr},
        {"fraction for an integer", "agent_watch_reply", R"({"mid":12.5})", false, integer("mid"), nullptr,
         "invalid args `mid` for command `agent_watch_reply`: invalid type: floating point `12.5`, expected i64"},
        {"integer above the signed range", "agent_watch_reply", R"({"mid":9223372036854775808})", false, integer("mid"),
         nullptr,
         "invalid args `mid` for command `agent_watch_reply`: invalid value: integer `9223372036854775808`, expected i64"},
        {"null for an optional integer", "agent_notify", R"({"mid":null})", false, opt_int("mid"), "null", nullptr},
        {"null for an optional unsigned", "ws_search", R"({"limit":null})", false, opt_u64("limit"), "null", nullptr},
        {"largest unsigned", "ws_search", R"({"limit":18446744073709551615})", false, opt_u64("limit"),
         "18446744073709551615", nullptr},
        {"-1 for an unsigned", "ws_search", R"({"limit":-1})", false, opt_u64("limit"), nullptr,
         "invalid args `limit` for command `ws_search`: invalid value: integer `-1`, expected u64"},
        {"choice outside its list", "agent_notify", R"({"kind":"x"})", false, kind("kind"), nullptr,
         "invalid args `kind` for command `agent_notify`: unknown variant `x`"},
        {"bytes payload, required", "agent_link", "{}", true, str("token"), nullptr,
         "command agent_link expected a value for key token but the IPC call used a bytes payload"},
        {"bytes payload, optional", "agent_unlink", "{}", true, opt_str("token"), nullptr,
         "command agent_unlink expected a value for key token but the IPC call used a bytes payload"},
        {"keys the command does not read are ignored", "agent_link", R"({"x":1,"token":"t","y":null})", false,
         str("token"), R"("t")", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        commands::Args args(c.command, OrderedJson::parse(c.args), c.bytes);
        auto got = c.read(args);
        if (c.value) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, OrderedJson::parse(c.value));
        } else {
            // got->dump shows the unexpected value when a case that should fail succeeds.
            ASSERT_FALSE(got.has_value()) << got->dump();
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(Args, FirstFailingArgumentDecides) {
    // token is missing and mid is a fraction: the command's order (chat, mid,
    // token) makes mid the answer.
    commands::Args args("agent_watch_reply", OrderedJson::parse(R"({"chat":"c","mid":1.5})"));
    // TRY returns from the lambda at the first error, so later reads never run. The order of the
    // reads decides which error is reported.
    auto read = [&]() -> core::Expected<OrderedJson> {
        TRY(args.string("chat"));
        TRY(args.integer("mid"));
        TRY(args.string("token"));
        return OrderedJson(nullptr);
    };
    auto r = read();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "invalid args `mid` for command `agent_watch_reply`: invalid type: floating point `1.5`, expected i64");
}

// Registers four commands once for the whole suite: an inline body that reads v, a task that
// answers true, an inline body that fails, and a task that throws.
class Dispatcher : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        table().add(
            {"test_inline", commands::RunMode::Inline, [](const commands::Args& a) -> core::Expected<OrderedJson> {
                 // A missing v ends the body here, and its error becomes the call's answer.
                 auto v = TRY(a.string("v"));
                 return OrderedJson(v + "!");
             }});
        table().add({"test_task", commands::RunMode::Task,
                     [](const commands::Args&) -> core::Expected<OrderedJson> { return OrderedJson(true); }});
        table().add({"test_fails", commands::RunMode::Inline,
                     [](const commands::Args&) -> core::Expected<OrderedJson> { return core::fail("it broke"); }});
        table().add({"test_throws", commands::RunMode::Task, [](const commands::Args&) -> core::Expected<OrderedJson> {
                         throw std::runtime_error("library failure");
                     }});
    }
};

TEST_F(Dispatcher, UnknownNamesAreLeftToTheShell) {
    // A trailing space, a change of case, a missing letter, an embedded NUL (12 bytes: the 11-byte
    // name plus \0) or an empty name does not match. dispatch returns false, and the call is never
    // answered.
    const std::string names[] = {"test_inline ", "Test_inline", "test_inlin", std::string("test_inline\0", 12), ""};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto call = std::make_shared<FakeCall>(name, OrderedJson::object());
        EXPECT_FALSE(table().dispatch(call));
        EXPECT_EQ(call->answers(), 0);
    }
}

TEST_F(Dispatcher, InlineCommandsAnswerBeforeReturning) {
    auto call = std::make_shared<FakeCall>("test_inline", OrderedJson{{"v", "x"}});
    EXPECT_TRUE(table().dispatch(call));
    // answer_now reads without waiting. For an inline command, the answer already exists when
    // dispatch returns.
    auto answer = call->answer_now();
    ASSERT_TRUE(answer && answer->has_value());
    EXPECT_EQ(**answer, "x!");
    EXPECT_EQ(call->answered_on(), std::this_thread::get_id());

    auto bad = std::make_shared<FakeCall>("test_inline", OrderedJson::object());
    EXPECT_TRUE(table().dispatch(bad));
    ASSERT_TRUE(bad->answer_now());
    // A body's error is given as the call's error answer, with dispatch still returning true.
    EXPECT_EQ(bad->answer_now()->error(), "command test_inline missing required key v");

    auto failing = std::make_shared<FakeCall>("test_fails", OrderedJson::object());
    EXPECT_TRUE(table().dispatch(failing));
    EXPECT_EQ(failing->answer_now()->error(), "it broke");
}

TEST_F(Dispatcher, TaskCommandsAnswerFromTheirOwnThread) {
    auto call = std::make_shared<FakeCall>("test_task", OrderedJson::object());
    EXPECT_TRUE(table().dispatch(call));
    // wait blocks until the task's thread answers.
    auto answer = call->wait();
    ASSERT_TRUE(answer && answer->has_value());
    EXPECT_EQ(**answer, true);
    EXPECT_NE(call->answered_on(), std::this_thread::get_id());
    EXPECT_EQ(call->answers(), 1);
}

// Task bodies share the blocking pool with the file work they wait for: a
// burst of bodies all waiting there at once must not starve that work.
TEST_F(Dispatcher, TaskBodiesWaitingOnThePoolAllFinish) {
    // The latch needs 48 arrivals. No body's pool work passes it until all 48 have started, so 48
    // bodies and 48 waiting pieces of work hold threads at once.
    constexpr int N = 48;
    // Every body's pool work waits until all N have started: N bodies and N
    // pieces of their work hold threads at the same time.
    auto all_started = std::make_shared<std::latch>(N);
    // Added inside the test, after SetUpTestSuite. The body holds its own shared_ptr to the latch,
    // so the latch outlives this scope for as long as the table entry does.
    table().add(
        {"test_nested", commands::RunMode::Task, [all_started](const commands::Args&) -> core::Expected<OrderedJson> {
             // run_on_pool blocks the body until the work returns. An error from it becomes the
             // body's failure.
             auto done = core::run_on_pool([all_started] {
                 all_started->arrive_and_wait();
                 return true;
             });
             if (!done) return core::fail(done.error());
             return OrderedJson(*done);
         }});
    std::vector<std::shared_ptr<FakeCall>> calls;
    for (int i = 0; i < N; ++i) {
        calls.push_back(std::make_shared<FakeCall>("test_nested", OrderedJson::object()));
        EXPECT_TRUE(table().dispatch(calls.back()));
    }
    // Each of the 48 calls must be answered exactly once with true.
    for (auto& call : calls) {
        auto answer = call->wait();
        ASSERT_TRUE(answer && answer->has_value());
        EXPECT_EQ(**answer, true);
        EXPECT_EQ(call->answers(), 1);
    }
}

// A body may answer before it returns (while it still holds a lock, say):
// that answer is out when resolve_now returns, and the body's own value,
// or error, is not sent. Inline and task bodies alike.
TEST_F(Dispatcher, ABodyThatAnsweredEarlyIsNotAnsweredAgain) {
    struct Case {
        const char* name;
        commands::RunMode mode;
        // When set, the body returns an error after its early answer.
        bool fails_after;
    };
    for (const Case& c : {Case{"test_early_inline", commands::RunMode::Inline, false},
                          Case{"test_early_task", commands::RunMode::Task, false},
                          Case{"test_early_then_fails", commands::RunMode::Task, true}}) {
        SCOPED_TRACE(c.name);
        auto call = std::make_shared<FakeCall>(c.name, OrderedJson::object());
        // From inside the body, the promise receives whether the call already had an answer right
        // after resolve_now.
        auto out_before_return = std::make_shared<std::promise<bool>>();
        table().add(
            {c.name, c.mode, [call, out_before_return, c](const commands::Args& a) -> core::Expected<OrderedJson> {
                 a.resolve_now("early");
                 out_before_return->set_value(call->answer_now().has_value());
                 if (c.fails_after) return core::fail("late failure");
                 return OrderedJson("late");
             }});
        EXPECT_TRUE(table().dispatch(call));
        auto body_ran = out_before_return->get_future();
        // kWaitLimit bounds the wait, so a body that never runs fails the test instead of hanging
        // it.
        ASSERT_EQ(body_ran.wait_for(testing_support::kWaitLimit), std::future_status::ready);
        EXPECT_TRUE(body_ran.get());
        auto answer = call->wait();
        ASSERT_TRUE(answer && answer->has_value());
        // The early answer stands, and the body's later value or error is never sent.
        EXPECT_EQ(**answer, "early");
    }
}

TEST_F(Dispatcher, AThrowingBodyStillAnswersOnce) {
    auto call = std::make_shared<FakeCall>("test_throws", OrderedJson::object());
    EXPECT_TRUE(table().dispatch(call));
    // The exception's message becomes the single error answer.
    auto answer = call->wait();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), "library failure");
    EXPECT_EQ(call->answers(), 1);
}

// A machine out of threads: the command is answered with the reason, the
// program goes on, and the next command runs once a thread can be had. In a
// process of its own, where the pool has no thread yet.
TEST_F(Dispatcher, ACommandThatGetsNoThreadIsAnsweredWithAnError) {
    // The threadsafe style runs the death test in a freshly started process, where the pool has no
    // threads yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 1 if the refused call's immediate error text differs, or 2 if the call made
    // after threads are allowed again does not answer true. So exit 0 means both parts passed.
    // answer_now is used for the refused call, since it must be answered without a thread.
    EXPECT_EXIT(
        {
            core::refuse_new_threads_for_tests(true);
            auto refused = std::make_shared<FakeCall>("test_task", OrderedJson::object());
            table().dispatch(refused);
            auto answer = refused->answer_now();
            if (!answer || answer->has_value() ||
                answer->error() != "command test_task failed: no thread could be started for it (Resource temporarily "
                                   "unavailable (os error 11))")
                std::_Exit(1);
            core::refuse_new_threads_for_tests(false);
            auto next = std::make_shared<FakeCall>("test_task", OrderedJson::object());
            table().dispatch(next);
            auto later = next->wait();
            std::_Exit(later && later->has_value() && **later == true ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
