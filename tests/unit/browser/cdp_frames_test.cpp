/*
 * Checks how CDP command frames are built and queued on a CdpConnection, and how calls fail. Each
 * request takes its id from the connection's counter in call order, whether it is sent with
 * cdp_send or built with cdp_request_frame. Its frame lands in the connection's outgoing queue.
 * The failing calls are cdp_call, cdp_start and cdp_wait: a closed connection, a closed queue, an
 * error reply, a passed deadline and a stop request each bring their own text and CdpFailure kind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stop_token>

#include "browser/cdp.h"

namespace {

using nlohmann::json;

std::string next_frame(browser::CdpConnection& connection) {
    connection.outgoing->senders_gone();  // pop must not wait once the queue is empty
    auto frame = connection.outgoing->pop();
    return frame.value_or("<none>");
}

// Ids start at 1 and rise by one per request, and the keys go id, method, params, sessionId in
// that order. sessionId is left out when no session is given, and quotes and newlines inside
// strings come out JSON-escaped, as the last case shows.
TEST(CdpFrames, IdsMethodParamsAndSessionInOrder) {
    browser::CdpConnection connection;
    struct Case {
        std::string method;
        std::optional<std::string> session;
        json params;
        std::string frame;
    };
    const std::vector<Case> cases = {
        {"Target.createTarget", std::nullopt, json{{"url", "about:blank"}},
         R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank"}})"},
        {"Page.enable", "S1", json::object(), R"({"id":2,"method":"Page.enable","params":{},"sessionId":"S1"})"},
        // Map-built params go in ascending key order.
        {"Emulation.setDeviceMetricsOverride", "S1",
         json{{"width", 500}, {"height", 800}, {"mobile", true}, {"deviceScaleFactor", 1}},
         R"({"id":3,"method":"Emulation.setDeviceMetricsOverride","params":{"deviceScaleFactor":1,"height":800,"mobile":true,"width":500},"sessionId":"S1"})"},
        {"Runtime.evaluate", "q\"s", json{{"expression", "a\nb"}},
         R"({"id":4,"method":"Runtime.evaluate","params":{"expression":"a\nb"},"sessionId":"q\"s"})"},
    };
    for (const auto& c : cases) {
        auto [id, frame] = browser::cdp_request_frame(connection, c.method, c.session, c.params);
        EXPECT_EQ(frame, c.frame);
        // The id handed back is the one written into the frame.
        EXPECT_EQ(json::parse(frame)["id"], id);
    }
}

// cdp_send queues its frame without waiting for a reply but still draws from the same counter, so
// the request after it gets 2.
TEST(CdpFrames, CommandSentWithoutWaitingTakesAnIdToo) {
    browser::CdpConnection connection;
    browser::cdp_send(connection, "Page.handleJavaScriptDialog", "S", json{{"accept", true}, {"promptText", ""}});
    auto first = connection.outgoing->pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(
        *first,
        R"({"id":1,"method":"Page.handleJavaScriptDialog","params":{"accept":true,"promptText":""},"sessionId":"S"})");
    auto [id, frame] = browser::cdp_request_frame(connection, "Page.enable", std::nullopt, json::object());
    EXPECT_EQ(id, 2u);
    (void)frame;
}

// A connection marked closed fails the call before any id is drawn, so next_id is still 1 and
// nothing was queued.
TEST(CdpFrames, ClosedConnectionFailsAtOnceWithoutTakingAnId) {
    browser::CdpConnection connection;
    connection.closed = true;
    auto reply = browser::cdp_call(connection, "Page.enable", "S", json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "The browser closed the connection.");
    EXPECT_EQ(connection.next_id.load(), 1u);
    EXPECT_EQ(next_frame(connection), "<none>");
}

// With the outgoing queue closed, the call fails with the same text as a closed connection, and no
// entry is left in pending waiting for an answer.
TEST(CdpFrames, QueueClosedByTheWriterGivesTheFrameBack) {
    browser::CdpConnection connection;
    connection.outgoing->close();
    auto reply = browser::cdp_call(connection, "Page.enable", "S", json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "The browser closed the connection.");
    std::lock_guard lock(connection.pending_mutex);
    EXPECT_TRUE(connection.pending.empty());
}

// Callers branch on the kind of a failure, never on its text: each way a
// call can fail carries its own, and the sentence stays as it was.
TEST(CdpFrames, EachFailureCarriesItsKind) {
    using browser::CdpFailure;
    struct Case {
        const char* name;
        std::function<core::Expected<json>(browser::CdpConnection&)> call;
        CdpFailure kind;
        std::string text;
    };
    // Starts a call that is in flight, with its reply slot and deadline, for the cases that then
    // wait on it.
    auto started = [](browser::CdpConnection& connection) {
        auto call = browser::cdp_start(connection, "Page.enable", "S", json::object());
        EXPECT_TRUE(call);
        return std::move(call).value();
    };
    const std::vector<Case> cases = {
        {"closed",
         [](browser::CdpConnection& connection) {
             connection.closed = true;
             return browser::cdp_call(connection, "Page.enable", "S", json::object());
         },
         CdpFailure::Closed, "The browser closed the connection."},
        {"answered with an error",
         [&](browser::CdpConnection& connection) {
             auto call = started(connection);
             // An error fed into the slot comes back with the method name put in front of its
             // text.
             call.slot->send(core::fail("boom"));
             return browser::cdp_wait(connection, "Page.enable", call, core::real_clock(), call.deadline);
         },
         CdpFailure::Failed, "Page.enable failed: boom"},
        {"no answer in time",
         [&](browser::CdpConnection& connection) {
             auto call = started(connection);
             // A deadline of now has already passed when the wait begins.
             return browser::cdp_wait(connection, "Page.enable", call, core::real_clock(), core::real_clock().now());
         },
         CdpFailure::TimedOut, "The browser did not answer Page.enable in time."},
        {"abandoned",
         [&](browser::CdpConnection& connection) {
             auto call = started(connection);
             // A stop already requested ends the wait before any reply or deadline.
             std::stop_source stop;
             stop.request_stop();
             return browser::cdp_wait(connection, "Page.enable", call, core::real_clock(), call.deadline,
                                      stop.get_token());
         },
         CdpFailure::Abandoned, std::string(browser::kCdpAbandoned)},
    };
    const CdpFailure kinds[] = {CdpFailure::Closed, CdpFailure::Failed, CdpFailure::TimedOut, CdpFailure::Abandoned};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a connection of its own, so ids and flags from one case do not reach the
        // next.
        browser::CdpConnection connection;
        auto reply = c.call(connection);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.text);
        // failed_as must be true for the case's kind and false for each of the other three.
        for (CdpFailure kind : kinds) EXPECT_EQ(reply.failed_as(kind), kind == c.kind);
    }
}

}  // namespace
