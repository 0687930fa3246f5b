// The DevTools client against a fake endpoint, for what a real browser
// never sends: odd ids, bare errors, late replies, an early close.
#include <gtest/gtest.h>

#include "browser/cdp.h"
#include "browser/pipe.h"
#include "core/runtime.h"
#include "support/fake_devtools.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Call = testing_support::Background<core::Expected<json>>;

// One event as the connection's handler delivered it. session is empty when the message's
// sessionId was not a string, as the odd-params row shows.
struct Event {
    std::optional<std::string> session;
    std::string method;
    json params;
};

// A client connected to a fake endpoint; events are collected in order.
struct Client {
    testing_support::FakeDevTools server;
    // Time moves only when a test advances it, which lets the reply-limit test step right up to
    // the deadline.
    core::ManualClock clock;
    // Guards events, which the handler fills on the connection's reader while the test thread
    // takes them out.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Event> events;
    std::shared_ptr<browser::CdpConnection> connection;

    // Opens the connection over the fake endpoint's ends with the given message size and reply
    // limits. The event handler appends under the lock and notifies only after releasing it.
    explicit Client(size_t max_message = browser::kMaxPipeMessage,
                    core::Clock::Duration reply_limit = browser::kCdpReplyLimit) {
        auto [from, to] = server.take_client_ends();
        connection = browser::cdp_open(
                         std::make_shared<browser::CdpPipe>(from, to, max_message),
                         [this](browser::CdpConnection&, const std::optional<std::string>& session,
                                const std::string& method, const json& params) {
                             {
                                 std::lock_guard lock(mutex);
                                 events.push_back({session, method, params});
                             }
                             cv.notify_all();
                         },
                         clock, reply_limit)
                         .value();
    }
    // A call on a thread of its own, stopped on the test's way out.
    Call call(std::string method, std::optional<std::string> session = std::nullopt) {
        // Both lambdas share the stop source, so the stop that Background runs on its way out ends
        // the cdp_call if it is still waiting.
        auto stop = std::make_shared<std::stop_source>();
        return Call(
            [this, method, session, stop] {
                return browser::cdp_call(*connection, method, session, json::object(), stop->get_token());
            },
            [stop] { stop->request_stop(); });
    }
    testing_support::Background<core::Expected<std::vector<json>>> call_all(
        const std::vector<browser::CdpCommand>& commands) {
        auto stop = std::make_shared<std::stop_source>();
        return testing_support::Background<core::Expected<std::vector<json>>>(
            [this, commands, stop] { return browser::cdp_call_all(*connection, commands, stop->get_token()); },
            [stop] { stop->request_stop(); });
    }
    // The id of the next frame the client wrote.
    uint64_t next_id() {
        // Parses the id of the next frame the client wrote, throwing when no frame came.
        auto frame = server.next_frame();
        if (!frame) throw std::runtime_error("no frame");
        return json::parse(*frame)["id"].get<uint64_t>();
    }
    // Every message sent before this marker has been handled once it
    // arrives: the reader takes them in order.
    std::vector<Event> events_until_marker() {
        server.send(R"({"method":"Test.marker"})");
        std::unique_lock lock(mutex);
        // If the marker does not arrive within kWaitLimit, the wait ends anyway and whatever did
        // arrive is returned.
        cv.wait_for(lock, testing_support::kWaitLimit,
                    [&] { return !events.empty() && events.back().method == "Test.marker"; });
        std::vector<Event> out(events.begin(), events.end());
        events.clear();
        // The marker is dropped only when it is last, so after a timeout the events are returned
        // as they came.
        if (!out.empty() && out.back().method == "Test.marker") out.pop_back();
        return out;
    }
};

// A reply without a result dumps as "null", which several expectations rely on.
std::string outcome(core::Expected<json> r) { return r ? r->dump() : "error: " + r.error(); }

// Ids come from one counter shared by calls and cdp_send: the first call takes 1, the send takes 2
// and the next call 3. Replies are matched by id in any order, and the reply to id 1 with no
// result reaches its caller as null.
TEST(CdpProtocol, IdsCountUpAndFramesAreCompact) {
    Client c;
    auto first = c.call("Target.createTarget");
    ASSERT_EQ(c.next_id(), 1u);
    browser::cdp_send(*c.connection, "Page.handleJavaScriptDialog", "S", {{"accept", true}});
    EXPECT_EQ(c.next_id(), 2u);
    auto third = c.call("Page.enable", "S");
    auto frame = c.server.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, R"({"id":3,"method":"Page.enable","params":{},"sessionId":"S"})");
    c.server.send(R"({"id":3,"result":{"a":1}})");
    c.server.send(R"({"id":1})");
    c.server.send(R"({"id":2,"result":{}})");  // nobody waits: dropped
    EXPECT_EQ(outcome(third.get()), R"({"a":1})");
    EXPECT_EQ(outcome(first.get()), "null");
    EXPECT_TRUE(c.events_until_marker().empty());
}

// The first four messages have odd ids but a string method, so they are delivered as events with
// null params. The odd-params message keeps its array params but loses its numeric sessionId. The
// other five messages become neither events nor replies, and none of them answers the waiting
// call.
TEST(CdpProtocol, OnlyAPlainNonNegativeIntegerIsAReplyId) {
    Client c;
    auto waiting = c.call("Runtime.evaluate");
    ASSERT_EQ(c.next_id(), 1u);
    const std::vector<std::string> odd = {
        R"({"id":1.0,"method":"Odd.float"})",
        R"({"id":-1,"method":"Odd.negative"})",
        R"({"id":"1","method":"Odd.string"})",
        R"({"id":1e0,"method":"Odd.exponent"})",
        R"({"id":1.0,"result":{}})",
        R"({"id":null})",
        R"({"method":5})",
        "not json",
        R"([{"id":1,"result":{}}])",
        R"({"method":"Odd.params","params":[1],"sessionId":7})",
    };
    for (const auto& text : odd) c.server.send(text);
    auto events = c.events_until_marker();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].method, "Odd.float");
    EXPECT_EQ(events[1].method, "Odd.negative");
    EXPECT_EQ(events[2].method, "Odd.string");
    EXPECT_EQ(events[3].method, "Odd.exponent");
    EXPECT_EQ(events[0].params, json());  // no params: null
    EXPECT_EQ(events[4].params, json::array({1}));
    EXPECT_EQ(events[4].session, std::nullopt);
    EXPECT_FALSE(waiting.ready());
    // A reply id with a method is a reply, never an event.
    c.server.send(R"({"id":1,"method":"Not.event","result":5,"sessionId":"S"})");
    EXPECT_EQ(outcome(waiting.get()), "5");
    EXPECT_TRUE(c.events_until_marker().empty());
}

// A string message is used as is, even when empty. An error without a string message, a non-object
// error and a null error beside a result all give "unknown error". A reply with neither result nor
// error gives null, and an array result passes through.
TEST(CdpProtocol, ErrorRepliesAndMissingResults) {
    Client c;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("error":{"code":-32000,"message":"No node found"})", "error: Page.navigate failed: No node found"},
        {R"("error":{"message":""})", "error: Page.navigate failed: "},
        {R"("error":{"code":1})", "error: Page.navigate failed: unknown error"},
        {R"("error":{"message":5})", "error: Page.navigate failed: unknown error"},
        {R"("error":"text")", "error: Page.navigate failed: unknown error"},
        {R"("error":null,"result":{})", "error: Page.navigate failed: unknown error"},
        {R"("other":1)", "null"},
        {R"("result":[1,"x"])", R"([1,"x"])"},
    };
    for (const auto& [members, expected] : cases) {
        auto call = c.call("Page.navigate");
        // Each loop call takes the next id, which is read back from its frame so the reply can
        // name it.
        uint64_t id = c.next_id();
        c.server.send(R"({"id":)" + std::to_string(id) + "," + members + "}");
        EXPECT_EQ(outcome(call.get()), expected) << members;
    }
}

// All three commands are written before any reply comes, and the results follow the order of the
// commands, not of the replies. In the second batch, ids 4 to 6 continue the connection's count.
// Id 6 fails first in time, but id 5's failure is returned, since Log.enable comes before
// Browser.getVersion in the batch.
TEST(CdpProtocol, CommandsSentTogetherAnswerInOrderAndTheFirstFailureWins) {
    Client c;
    using browser::CdpCommand;
    const std::vector<CdpCommand> commands = {
        {"Page.enable", "S", json::object()}, {"Log.enable", "S", json::object()}, {"Browser.getVersion", {}, {}}};
    auto all = c.call_all(commands);
    // All three are written before any reply comes.
    for (uint64_t id = 1; id <= 3; ++id) ASSERT_EQ(c.next_id(), id);
    c.server.send(R"({"id":3,"result":{"product":"P"}})");
    c.server.send(R"({"id":1,"result":{}})");
    c.server.send(R"({"id":2,"result":{"x":2}})");
    auto results = all.get();
    ASSERT_TRUE(results) << results.error();
    EXPECT_EQ(json(*results).dump(), R"([{},{"x":2},{"product":"P"}])");

    auto failing = c.call_all(commands);
    for (uint64_t id = 4; id <= 6; ++id) ASSERT_EQ(c.next_id(), id);
    c.server.send(R"({"id":6,"error":{"message":"third"}})");
    c.server.send(R"({"id":4,"result":{}})");
    c.server.send(R"({"id":5,"error":{"message":"second"}})");
    auto failed = failing.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Log.enable failed: second");
}

TEST(CdpProtocol, ALateReplyAfterTheTimeLimitIsDropped) {
    // The program's limit, and one a connection was opened with.
    for (core::Clock::Duration limit : {browser::kCdpReplyLimit, core::Clock::Duration(3min)}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        Client c(browser::kMaxPipeMessage, limit);
        const auto start = c.clock.now();
        auto call = c.call("Page.captureScreenshot");
        ASSERT_EQ(c.next_id(), 1u);
        // The limit counts from the queuing, before time moves.
        ASSERT_TRUE(c.clock.await_deadline(start + limit));
        // One second short of the limit the call is still waiting; the last second ends it with
        // the time-out error.
        c.clock.advance(limit - 1s);
        EXPECT_FALSE(call.ready());
        c.clock.advance(1s);
        EXPECT_EQ(outcome(call.get()), "error: The browser did not answer Page.captureScreenshot in time.");
        {
            // The timed-out call leaves no entry in pending. The late reply to id 1 then finds
            // nobody, is dropped without becoming an event, and id 2 still works.
            std::lock_guard lock(c.connection->pending_mutex);
            EXPECT_TRUE(c.connection->pending.empty());
        }
        c.server.send(R"({"id":1,"result":{"data":"late"}})");
        EXPECT_TRUE(c.events_until_marker().empty());
        auto next = c.call("Page.enable");
        ASSERT_EQ(c.next_id(), 2u);
        c.server.send(R"({"id":2,"result":{}})");
        EXPECT_EQ(outcome(next.get()), "{}");
    }
}

// A stop after the frame is written ends the call with kCdpAbandoned's text, with no reply ever
// sent.
TEST(CdpProtocol, AStoppedCallEndsAtOnce) {
    Client c;
    std::stop_source stop;
    Call call(
        [&] {
            return browser::cdp_call(*c.connection, "Runtime.evaluate", std::nullopt, json::object(), stop.get_token());
        },
        [&] { stop.request_stop(); });
    ASSERT_EQ(c.next_id(), 1u);
    stop.request_stop();
    EXPECT_EQ(outcome(call.get()), "error: " + std::string(browser::kCdpAbandoned));
}

// Both waiting calls fail with their method named, and the connection is marked closed. A later
// call fails at once without the method, and next_id stays where it was, so it takes no id.
TEST(CdpProtocol, AnEarlyCloseFailsTheWaitingAndTheLaterCalls) {
    Client c;
    auto a = c.call("Page.navigate");
    auto b = c.call("Runtime.evaluate");
    // Reading both frames makes sure both calls were written before the endpoint drops.
    c.next_id();
    c.next_id();
    c.server.drop();
    EXPECT_EQ(outcome(a.get()), "error: Page.navigate failed: The browser closed the connection.");
    EXPECT_EQ(outcome(b.get()), "error: Runtime.evaluate failed: The browser closed the connection.");
    EXPECT_TRUE(c.connection->closed.load());
    uint64_t next = c.connection->next_id.load();
    EXPECT_EQ(outcome(c.call("Page.enable").get()), "error: The browser closed the connection.");
    EXPECT_EQ(c.connection->next_id.load(), next);
}

TEST(CdpProtocol, LettingGoOfTheConnectionEndsTheWriterAndTheSocket) {
    Client c;
    auto call = c.call("Page.enable");
    c.next_id();
    c.server.send(R"({"id":1,"result":{}})");
    ASSERT_TRUE(call.get());
    c.connection.reset();
    // The reader still holds the connection until the socket ends, so the
    // endpoint closing its side is what lets everything go.
    c.server.drop();
    EXPECT_TRUE(c.server.wait_client_gone());
}

// A machine out of threads: opening fails with the reason and lets go of
// the pipe. In a process of its own, as the refusal holds for all of it.
TEST(CdpProtocolDeathTest, AConnectionThatGetsNoThreadFailsAndLetsGoOfThePipe) {
    // With the threadsafe style, gtest runs the block in a fresh child process. Exit code 1 means
    // the open did not fail with the expected reason, 2 that the pipe was not let go, and 0 that
    // both held.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testing_support::FakeDevTools server;
            auto ends = server.take_client_ends();
            core::refuse_new_threads_for_tests(true);
            auto opened = browser::cdp_open(std::make_shared<browser::CdpPipe>(ends.first, ends.second), nullptr);
            core::refuse_new_threads_for_tests(false);
            if (opened || opened.error() != "no thread could be started for it (Resource temporarily unavailable "
                                            "(os error 11))")
                std::_Exit(1);
            std::_Exit(server.wait_client_gone() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CdpProtocol, MessagesAreCutAtEachNulWhateverTheWrites) {
    Client c;
    auto call = c.call("Runtime.evaluate");
    ASSERT_EQ(c.next_id(), 1u);
    // An empty message and two events in one write, then a reply written in
    // three pieces that split its text anywhere.
    c.server.send_raw(std::string("\0", 1) + R"({"method":"A.one"})" + std::string("\0", 1) +
                      R"({"method":"A.two","sessionId":"S"})" + std::string("\0", 1));
    c.server.send_raw(R"({"id":1,"res)");
    c.server.send_raw(R"(ult":{"te)");
    c.server.send_raw(std::string(R"(xt":"x\u0000y"}})") + std::string("\0", 1));
    EXPECT_EQ(outcome(call.get()), R"({"text":"x\u0000y"})");
    auto events = c.events_until_marker();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].method, "A.one");
    EXPECT_EQ(events[1].session, "S");
}

// With a 1024-byte limit, a reply carrying 900 A's fits. The next one, 2000 A's with no end of
// message, passes the limit, which closes the connection and fails the waiting call with the
// closed-connection error.
TEST(CdpProtocol, AMessagePastTheSizeLimitEndsTheConnection) {
    Client c(1024);
    auto call = c.call("Page.captureScreenshot");
    ASSERT_EQ(c.next_id(), 1u);
    c.server.send(R"({"id":1,"result":{"data":")" + std::string(900, 'A') + R"("}})");  // within the limit
    EXPECT_TRUE(call.get());
    auto big = c.call("Page.captureScreenshot");
    ASSERT_EQ(c.next_id(), 2u);
    c.server.send_raw(R"({"id":2,"result":{"data":")" + std::string(2000, 'A'));
    EXPECT_EQ(outcome(big.get()), "error: Page.captureScreenshot failed: The browser closed the connection.");
    EXPECT_TRUE(c.connection->closed.load());
}

TEST(CdpProtocol, ASevenMegabyteReplyComesThroughWhole) {
    Client c;
    std::string data(7 * 1024 * 1024, 'A');
    // The data is 7,340,032 bytes. Every 4096th byte is set to a letter cycling a to z: 'a' at 0,
    // 'b' at 4096, and 'a' again at 106496. A lost or moved chunk therefore changes the string.
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = char('a' + (i / 4096) % 26);
    auto call = c.call("Page.captureScreenshot");
    uint64_t id = c.next_id();
    c.server.send(R"({"id":)" + std::to_string(id) + R"(,"result":{"data":")" + data + R"("}})");
    auto reply = call.get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["data"].get_ref<const std::string&>(), data);
}

}  // namespace
