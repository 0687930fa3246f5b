// The conversation list splitter, fed in every piece size so that object
// ends, strings and escapes fall on piece boundaries.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chatgpt/splitter.h"

namespace {

// Records each object's bytes in order. `open` checks that begin and end alternate, that bytes
// arrive only between them, and that no object begins inside another.
struct Collect final : chatgpt::ConversationSink {
    std::vector<std::string> objects;
    bool open = false;
    core::Expected<void> object_begin() override {
        EXPECT_FALSE(open);
        open = true;
        objects.emplace_back();
        return core::ok();
    }
    core::Expected<void> object_bytes(std::string_view bytes) override {
        EXPECT_TRUE(open);
        objects.back().append(bytes);
        return core::ok();
    }
    core::Expected<void> object_end() override {
        open = false;
        return core::ok();
    }
};

// The objects, or the finishing error as the only element prefixed "!".
std::vector<std::string> split(std::string_view text, size_t piece) {
    // A fresh splitter per call, so no state is carried from one slicing to the next.
    chatgpt::ConversationSplitter s;
    Collect sink;
    for (size_t i = 0; i < text.size(); i += piece) {
        auto r = s.feed(text.substr(i, piece), sink);
        // Every feed must succeed here. In these cases errors come only from finish.
        EXPECT_TRUE(r);
    }
    auto end = s.finish();
    // A finish error replaces the objects collected so far, so the expected vector can name the
    // failure.
    if (!end) return {"!" + end.error()};
    return sink.objects;
}

struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
};

class Splitting : public ::testing::TestWithParam<Case> {};

TEST_P(Splitting, EveryPieceSize) {
    const Case& c = GetParam();
    // Every piece size from single bytes up to size+1, the last one feeding the whole text at
    // once. This puts each object end, quote and backslash on a boundary at least once.
    for (size_t piece = 1; piece <= c.text.size() + 1; ++piece) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(split(c.text, piece), c.expected);
    }
}

// Only objects at the first level inside the first list are delivered, and other elements are
// skipped. Brackets inside strings and escaped quotes do not end an object. Text after the list's
// closing bracket is ignored. A list that is open at the end or absent is a finish error.
INSTANTIATE_TEST_SUITE_P(
    Table, Splitting,
    ::testing::Values(
        Case{"two", R"( [ {"a":1} , {"b":[2,{"c":3}]} ] )", {R"({"a":1})", R"({"b":[2,{"c":3}]})"}},
        Case{"brackets_in_strings", R"([{"t":"] } { ["},{"u":"x"}])", {R"({"t":"] } { ["})", R"({"u":"x"})"}},
        Case{"escaped_quote_then_brace", R"([{"t":"a\"}"},{"v":"\\"}])", {R"({"t":"a\"}"})", R"({"v":"\\"})"}},
        Case{"non_objects_skipped", R"([1,"x",null,{"a":1},[2]])", {R"({"a":1})"}},
        Case{"top_level_string_not_tracked", R"(["]",{"a":1}])", {}},
        Case{"wrapped_in_object", R"({"items":[{"a":1},{"b":2}],"n":3})", {R"({"a":1})", R"({"b":2})"}},
        Case{"text_after_end", R"([{"a":1}] trailing {"b":2})", {R"({"a":1})"}}, Case{"empty", "[]", {}},
        Case{"ends_after_object", R"([{"a":1})", {"!conversations.json ends too early"}},
        Case{"ends_inside_object", R"([{"a":)", {"!conversations.json ends too early"}},
        Case{"null", "null", {"!conversations.json is not a JSON list"}},
        Case{"nothing", "", {"!conversations.json is not a JSON list"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With SPLIT_READ at 65,536, the x run is 65,527 bytes, and first is 6 + 65,527 + 2 = 65,535
// bytes. With the leading "[", its closing brace is the 65,536th byte.
TEST(Splitter, ObjectEndingOnTheReadBoundary) {
    // The first object ends exactly at the 65,536th byte.
    std::string first = "{\"p\":\"" + std::string(chatgpt::SPLIT_READ - 1 - 6 - 2, 'x') + "\"}";
    std::string text = "[" + first + ",{\"q\":2}]";
    ASSERT_EQ(text.find('}') + 1, chatgpt::SPLIT_READ);
    std::vector<std::string> expected = {first, "{\"q\":2}"};
    // Feeding in SPLIT_READ slices puts the boundary right after that brace.
    EXPECT_EQ(split(text, chatgpt::SPLIT_READ), expected);
}

// An error returned by object_bytes comes back from feed with its text unchanged.
TEST(Splitter, SinkErrorStopsIt) {
    struct Refuse final : chatgpt::ConversationSink {
        core::Expected<void> object_begin() override { return core::ok(); }
        core::Expected<void> object_bytes(std::string_view) override { return core::fail("too big"); }
        core::Expected<void> object_end() override { return core::ok(); }
    } sink;
    chatgpt::ConversationSplitter s;
    auto r = s.feed("[{\"a\":1}]", sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "too big");
}

}  // namespace
