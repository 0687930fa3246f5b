#include <gtest/gtest.h>

#include "browser/cdp.h"

namespace {

using nlohmann::json;

std::string next_frame(browser::CdpConnection& connection) {
    connection.outgoing->senders_gone();  // pop must not wait once the queue is empty
    auto frame = connection.outgoing->pop();
    return frame.value_or("<none>");
}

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
        EXPECT_EQ(json::parse(frame)["id"], id);
    }
}

TEST(CdpFrames, CommandSentWithoutWaitingTakesAnIdToo) {
    browser::CdpConnection connection;
    browser::cdp_send(connection, "Page.handleJavaScriptDialog", "S", json{{"accept", true}, {"promptText", ""}});
    auto first = connection.outgoing->pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, R"({"id":1,"method":"Page.handleJavaScriptDialog","params":{"accept":true,"promptText":""},"sessionId":"S"})");
    auto [id, frame] = browser::cdp_request_frame(connection, "Page.enable", std::nullopt, json::object());
    EXPECT_EQ(id, 2u);
    (void)frame;
}

TEST(CdpFrames, ClosedConnectionFailsAtOnceWithoutTakingAnId) {
    browser::CdpConnection connection;
    connection.closed = true;
    auto reply = browser::cdp_call(connection, "Page.enable", "S", json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "The browser closed the connection.");
    EXPECT_EQ(connection.next_id.load(), 1u);
    EXPECT_EQ(next_frame(connection), "<none>");
}

TEST(CdpFrames, QueueClosedByTheWriterGivesTheFrameBack) {
    browser::CdpConnection connection;
    connection.outgoing->close();
    auto reply = browser::cdp_call(connection, "Page.enable", "S", json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "The browser closed the connection.");
    std::lock_guard lock(connection.pending_mutex);
    EXPECT_TRUE(connection.pending.empty());
}

}  // namespace
