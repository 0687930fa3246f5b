// The streaming JSON checker: whole texts and the same texts fed one byte at
// a time must get the same verdict.
#include <string>

#include <gtest/gtest.h>

#include "chatgpt/json_check.h"

namespace {

using chatgpt::JsonCheck;

// The two answers one checker gives for a text: whether it is valid JSON and, read after finish,
// whether it counts as a conversation.
struct Verdict {
    bool valid;
    bool conversation;
};

// Feeds the text in slices of `piece` bytes, and substr clips the last slice, so a 10-byte text
// with piece 3 is fed as 3, 3, 3 and 1. A piece larger than the text feeds it in one call. An
// empty text gets no feed call, only finish. The piece must be positive, since i advances by it.
Verdict check(std::string_view text, JsonCheck::Top top, size_t piece) {
    JsonCheck c(top);
    for (size_t i = 0; i < text.size(); i += piece) c.feed(text.substr(i, piece));
    bool valid = c.finish();
    // is_conversation is read only after finish, so the verdict covers the whole text.
    return {valid, c.is_conversation()};
}

struct Case {
    const char* name;
    std::string text;
    bool valid;
    // A case is a name, the text and its expected verdict, checked with Top::Object.
    bool conversation;  // with Top::Object
};

class ConversationObjects : public ::testing::TestWithParam<Case> {};

TEST_P(ConversationObjects, SameVerdictWholeAndBytewise) {
    const Case& c = GetParam();
    // Three slicings per case. size+1 puts the whole text in one slice, 1 splits every token,
    // escape and multi-byte character, and 3 moves the split points to other offsets inside them.
    for (size_t piece : {c.text.size() + 1, size_t{1}, size_t{3}}) {
        SCOPED_TRACE(piece);
        Verdict v = check(c.text, JsonCheck::Top::Object, piece);
        EXPECT_EQ(v.valid, c.valid);
        EXPECT_EQ(v.conversation, c.conversation);
    }
}

// The tail every conversation case shares: a "mapping" member holding an object with nested arrays
// and objects, then the brace that closes the top object. Each case writes the opening brace and
// its own members and ends with a comma.
const std::string MAP = R"("mapping":{"a":{"x":[1,2,{"y":null}]}}})";

// By these rows, a string conversation_id is used instead of id, and a conversation_id that is
// present but not a string (7 or null) is not a conversation even beside a string id. An empty id
// is refused, but an escaped one such as "\n" is not empty. Keys are compared after unescaping,
// and only top-level keys count. mapping must be an object, and of duplicate keys the last
// decides. An invalid text is never a conversation. trailing_comma drops MAP's final brace and
// appends ",}".
INSTANTIATE_TEST_SUITE_P(
    Table, ConversationObjects,
    ::testing::Values(
        Case{"plain", R"({"id":"c1",)" + MAP, true, true},
        Case{"conversation_id_wins", R"({"conversation_id":"c1","id":7,)" + MAP, true, true},
        Case{"conversation_id_not_string", R"({"conversation_id":7,"id":"c1",)" + MAP, true, false},
        Case{"conversation_id_null", R"({"conversation_id":null,"id":"c1",)" + MAP, true, false},
        Case{"empty_id", R"({"id":"",)" + MAP, true, false},
        Case{"escaped_empty_looking_id", R"({"id":"\n",)" + MAP, true, true},
        Case{"escaped_key", R"({"\u0069d":"c1",)" + MAP, true, true},
        Case{"nested_id_does_not_count", R"({"x":{"id":"c1"},)" + MAP, true, false},
        Case{"mapping_array", R"({"id":"c1","mapping":[]})", true, false},
        Case{"mapping_missing", R"({"id":"c1"})", true, false},
        Case{"duplicate_last_wins", R"({"id":"c1","mapping":1,"mapping":{}})", true, true},
        Case{"duplicate_last_loses", R"({"id":"c1","mapping":{},"mapping":1})", true, false},
        Case{"unicode_text",
             "{\"id\":\"\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85\",\"t\":\"\\ud83d\\ude00 \xf0\x9f\x98\x80\"," + MAP, true,
             true},
        Case{"numbers", R"({"id":"c","n":[0,-0,1.5,-2e10,3E+2,4e-1,12345678901234567890123],)" + MAP, true, true},
        Case{"literals", R"({"id":"c","l":[true,false,null],)" + MAP, true, true},
        Case{"white_space", "{ \"id\" :\t\"c\" ,\r\n \"mapping\" : { } }", true, true},
        Case{"trailing_comma", R"({"id":"c",)" + MAP.substr(0, MAP.size() - 1) + ",}", false, false},
        Case{"missing_colon", R"({"id" "c"})", false, false}, Case{"single_quotes", R"({'id':'c'})", false, false},
        Case{"bare_word", R"({"id":c})", false, false}, Case{"leading_zero", R"({"n":01})", false, false},
        Case{"dot_without_digits", R"({"n":1.})", false, false},
        Case{"exponent_without_digits", R"({"n":1e})", false, false}, Case{"minus_alone", R"({"n":-})", false, false},
        Case{"short_literal", R"({"n":tru})", false, false},
        Case{"control_in_string", "{\"id\":\"a\tb\"}", false, false},
        Case{"bad_escape", R"({"id":"\x"})", false, false}, Case{"short_hex", R"({"id":"\u12"})", false, false},
        Case{"lone_low_surrogate", R"({"id":"\udc00"})", false, false},
        Case{"lone_high_surrogate", R"({"id":"\ud800x"})", false, false},
        Case{"high_then_non_low", R"({"id":"\ud800\u0041"})", false, false},
        Case{"overlong_utf8", "{\"id\":\"\xc0\x80\"}", false, false},
        Case{"utf8_surrogate", "{\"id\":\"\xed\xa0\x80\"}", false, false},
        Case{"utf8_above_range", "{\"id\":\"\xf4\x90\x80\x80\"}", false, false},
        Case{"utf8_cut", "{\"id\":\"\xe2\x82\"}", false, false}, Case{"mismatched_close", R"({"a":[1}})", false, false},
        Case{"unclosed", R"({"id":"c")", false, false}, Case{"two_values", R"({"id":"c"}{})", false, false},
        Case{"array_at_top", R"([{"id":"c"}])", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The result has depth open levels: the object plus depth-1 arrays. For example, nested(3) gives
// "[[" with {"a": inserted before it, then "]]" and "}", making {"a":[[]]}. depth must be at least
// 1, or depth-1 wraps around.
std::string nested(size_t depth) {
    return std::string(depth - 1, '[').insert(0, "{\"a\":") + std::string(depth - 1, ']') + "}";
}

TEST(JsonCheck, NestingIsBoundedWithoutRecursion) {
    // Slices of 1 << 20 bytes feed the first two texts whole and the ten-million-level text in
    // large chunks. Exactly MAX_JSON_DEPTH is accepted, and one level more is refused.
    EXPECT_TRUE(check(nested(chatgpt::MAX_JSON_DEPTH), JsonCheck::Top::Object, 1 << 20).valid);
    EXPECT_FALSE(check(nested(chatgpt::MAX_JSON_DEPTH + 1), JsonCheck::Top::Object, 1 << 20).valid);
    // Far deeper than any stack would take: refused, not crashed.
    EXPECT_FALSE(check(nested(10'000'000), JsonCheck::Top::Object, 1 << 20).valid);
}

// With Top::AnyValue, one value of any kind with white space around it is valid. Empty or blank
// text, anything after the value, bytes before it, or a cut literal are refused.
TEST(JsonCheck, AnyValueAtTopWithWhiteSpaceAround) {
    struct Row {
        const char* text;
        bool valid;
    } rows[] = {
        {" 12 ", true}, {"\"x\"", true},  {"null\n", true}, {"[1,{\"a\":[]}]", true},  {"-0.5e3", true}, {"", false},
        {"   ", false}, {"[1] x", false}, {"1 2", false},   {"\xef\xbb\xbf{}", false}, {"{nope", false}, {"nul", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        // Each row is checked whole and then byte by byte, so both feeding paths must agree.
        EXPECT_EQ(check(r.text, JsonCheck::Top::AnyValue, 1 << 20).valid, r.valid);
        EXPECT_EQ(check(r.text, JsonCheck::Top::AnyValue, 1).valid, r.valid);
    }
}

}  // namespace
