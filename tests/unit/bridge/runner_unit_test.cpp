/*
 * Tests pure parts of the bridge runner. decide turns an approval mode, a remembered-approval flag
 * and a tool call's memory, outside and kind into Run, Approve or Refuse. RunningChats counts the
 * admitted runs of each chat and ties a chat to one folder while any of its runs is admitted.
 * call_event_payload builds the event JSON for a call, and call_from_poll_body accepts only a
 * well-formed polled call.
 */
#include <gtest/gtest.h>

#include "bridge/loop.h"
#include "bridge/runner.h"

namespace {

using bridge::ApprovalMode;
using bridge::Decision;

// Each row checks all four modes. Everything runs every row. Under Ask and Auto, an outside call
// always needs approval. Readonly runs a Read call inside the folder, asks about a Write to memory
// inside it, and refuses Exec calls and non-memory Writes.
TEST(Decide, Table) {
    struct Row {
        bool memory, outside;
        tools::ToolKind kind;
        bool remembered;
        Decision ask, automatic, readonly, everything;
    } rows[] = {
        {false, false, tools::ToolKind::Read, false, Decision::Run, Decision::Run, Decision::Run, Decision::Run},
        {false, false, tools::ToolKind::Write, false, Decision::Approve, Decision::Run, Decision::Refuse,
         Decision::Run},
        {false, false, tools::ToolKind::Exec, true, Decision::Run, Decision::Run, Decision::Refuse, Decision::Run},
        {false, true, tools::ToolKind::Read, false, Decision::Approve, Decision::Approve, Decision::Approve,
         Decision::Run},
        {false, true, tools::ToolKind::Exec, true, Decision::Approve, Decision::Approve, Decision::Refuse,
         Decision::Run},
        {true, false, tools::ToolKind::Write, false, Decision::Run, Decision::Run, Decision::Approve, Decision::Run},
        {true, true, tools::ToolKind::Write, true, Decision::Approve, Decision::Approve, Decision::Refuse,
         Decision::Run},
        {true, true, tools::ToolKind::Read, false, Decision::Approve, Decision::Approve, Decision::Approve,
         Decision::Run},
    };
    for (auto& r : rows) {
        tools::ToolCallView v;
        v.memory = r.memory;
        v.outside = r.outside;
        v.kind = r.kind;
        EXPECT_EQ(bridge::decide(ApprovalMode::Ask, r.remembered, v), r.ask);
        EXPECT_EQ(bridge::decide(ApprovalMode::Auto, r.remembered, v), r.automatic);
        EXPECT_EQ(bridge::decide(ApprovalMode::Readonly, r.remembered, v), r.readonly);
        EXPECT_EQ(bridge::decide(ApprovalMode::Everything, r.remembered, v), r.everything);
    }
}

// Paths that differ only by a trailing slash or a doubled slash count as the same folder, so all
// three admits of chat-a succeed.
TEST(RunningChats, OneFolderPerChat) {
    bridge::RunningChats running;
    EXPECT_TRUE(running.admit("chat-a", "/w/p"));
    EXPECT_TRUE(running.admit("chat-a", "/w/p/"));
    EXPECT_TRUE(running.admit("chat-a", "/w//p"));
    // This is refused because chat-a already has runs in /w/p, and the count of 3 below shows a
    // refused admit adds nothing.
    EXPECT_FALSE(running.admit("chat-a", "/w/q"));
    EXPECT_TRUE(running.admit("chat-b", "/w/q"));
    EXPECT_EQ(running.count("chat-a"), 3u);
    for (int i = 0; i < 3; ++i) running.release("chat-a");
    EXPECT_EQ(running.count("chat-a"), 0u);
    // Once all three runs are released, the chat may pick a different folder.
    EXPECT_TRUE(running.admit("chat-a", "/w/q"));
    running.release("chat-a");
    running.release("chat-b");
    // Releasing a chat that was never admitted is allowed and leaves the other counts alone.
    running.release("nobody");
    EXPECT_EQ(running.count("chat-b"), 0u);
}

TEST(CallEvent, KeysInPageOrder) {
    tools::ToolCallView v;
    v.call_id = "c";
    v.kind = tools::ToolKind::Write;
    auto p = bridge::call_event_payload(v, "pending", "", std::nullopt);
    // The keys come out in this fixed order with empty strings and false as defaults; a Write kind
    // is written as "write", and image is false when no image is given.
    EXPECT_EQ(core::dump_compact(p),
              R"({"call_id":"c","chat":"","tool":"","kind":"write","summary":"","detail":"","lang":"","outside":false,)"
              R"("cwd":"","memory":false,"state":"pending","output":"","image":false})");
    // Passing an image adds its data and its MIME type as image_data and image_mime.
    auto with = bridge::call_event_payload(v, "done", "x", tools::ToolImage{"QQ==", "image/png"});
    EXPECT_EQ(with["image_data"], "QQ==");
    EXPECT_EQ(with["image_mime"], "image/png");
}

// A call must carry an id and a tool, either as an object or as an array. A null chat, a repeated
// key, a non-boolean project, an over-long array or nesting deeper than the parser allows all make
// it invalid.
TEST(PollBody, ValidCallsOnly) {
    struct Case {
        std::string body;
        bool valid;
    } cases[] = {
        {R"({"call":{"id":"a","tool":"glob"}})", true},
        {R"({"call":["a","shell",{"command":"ls"}]})", true},
        {R"({})", false},
        {R"({"call":null})", false},
        {R"(not json)", false},
        {R"({"call":{"id":"a","tool":"glob","chat":null}})", false},
        {R"({"call":{"id":"a"}})", false},
        {R"({"call":{"id":"a","tool":"x","id":"b"}})", false},
        {R"({"call":{"id":"a","tool":"x","project":"yes"}})", false},
        {R"({"call":["a","t",null,"","","",false,"extra"]})", false},
        // Nested past the parser's bound: an invalid call, not a crash in
        // the copy of the arguments.
        {R"({"call":{"id":"a","tool":"glob","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}}",
         false},
        {R"({"call":{"id":"a","tool":"glob","args":)" + std::string(100, '[') + std::string(100, ']') + "}}", true},
    };
    // Only whether a call comes back is checked, not its content.
    for (auto& c : cases) EXPECT_EQ(bridge::call_from_poll_body(c.body).has_value(), c.valid) << c.body;
}

}  // namespace
