// The bridge's wire format: what a relay may send and what comes back.
#include <gtest/gtest.h>

#include "shell/protocol.h"

namespace shell::detail {
namespace {

TEST(BridgeRequest, HeaderIsReadAndEveryMalformedRequestIsRefused) {
    auto ok = parse_request("{\"id\":7,\"cmd\":\"agent_info\"}\n{\"a\":1}");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->id, 7);
    EXPECT_EQ(ok->command, "agent_info");
    EXPECT_FALSE(ok->bytes);
    EXPECT_EQ(ok->args_text, "{\"a\":1}");

    auto bytes = parse_request("{\"id\":0,\"cmd\":\"x\",\"bytes\":true}\n");
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->bytes);

    const char* refused[] = {
        "",                                                 // nothing
        "{\"id\":1,\"cmd\":\"x\"}",                         // no line feed
        "{\"id\":-1,\"cmd\":\"x\"}\n{}",                    // negative id
        "{\"id\":1.5,\"cmd\":\"x\"}\n{}",                   // not an integer
        "{\"id\":\"1\",\"cmd\":\"x\"}\n{}",                 // id as text
        "{\"id\":18446744073709551615,\"cmd\":\"x\"}\n{}",  // beyond int64
        "{\"cmd\":\"x\"}\n{}",                              // no id
        "{\"id\":1}\n{}",                                   // no name
        "{\"id\":1,\"cmd\":5}\n{}",                         // name not text
        "{\"id\":1,\"cmd\":\"x\",\"bytes\":1}\n{}",         // flag not boolean
        "[1,\"x\"]\n{}",                                    // not an object
        "{\"id\":1,\"cmd\":\"x\"\n}",                       // broken header
    };
    for (const char* text : refused) {
        auto r = parse_request(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), "invalid command request") << text;
    }
    // An over-long name is still read with its id, so that its refusal
    // reaches the page's promise; a header past the bound is not parsed.
    for (size_t length : {size_t(5000), size_t(1) << 20}) {
        std::string long_name(length, 'a');
        auto r = parse_request("{\"id\":12,\"cmd\":\"" + long_name + "\"}\n{}");
        ASSERT_TRUE(r) << length;
        EXPECT_EQ(r->id, 12);
        EXPECT_EQ(r->command, long_name);
    }
    const std::string past = "{\"id\":41,\"cmd\":\"" + std::string(MAX_HEADER_BYTES, 'a') + "\"}\n{}";
    EXPECT_FALSE(parse_request(past));
    // Even then the answer goes to its promise: the relay writes the id first.
    EXPECT_EQ(leading_request_id(past), 41);
    struct Case {
        const char* text;
        std::optional<int64_t> id;
    } hints[] = {
        {"{\"id\":0,\"cmd\"", 0},
        {"{\"id\":123456789012345678,", 123456789012345678},
        {"{\"id\":1234567890123456789,", std::nullopt},  // more digits than the relay counts to
        {"{\"id\":-1,", std::nullopt},
        {"{\"id\":7}", std::nullopt},
        {"{\"id\":", std::nullopt},
        {"{\"cmd\":\"x\",\"id\":7,", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& h : hints) EXPECT_EQ(leading_request_id(h.text), h.id) << h.text;
}

// The page's API writes one form of header, read without the JSON parser;
// every other spelling must still mean what the parser makes of it.
TEST(BridgeRequest, EverySpellingOfAHeaderMeansTheSame) {
    struct Case {
        std::string header;
        std::optional<int64_t> id;  // nullopt: refused
        std::string command;
        bool bytes;
    } cases[] = {
        {R"({"id":7,"cmd":"agent_alive"})", 7, "agent_alive", false},
        {R"({"id":0,"cmd":""})", 0, "", false},
        {R"({"id":123456789012345678,"cmd":"a b~!"})", 123456789012345678, "a b~!", false},
        {R"({"id":1000000000000000000,"cmd":"x"})", 1000000000000000000, "x", false},
        {R"({"id":9223372036854775807,"cmd":"x"})", INT64_MAX, "x", false},
        {R"({"id":9223372036854775808,"cmd":"x"})", std::nullopt, "", false},
        {R"({"id":3,"cmd":"x","bytes":true})", 3, "x", true},
        {R"({"id":3,"cmd":"x","bytes":false})", 3, "x", false},
        {R"({"id":3,"cmd":"x","bytes":true,"bytes":false})", 3, "x", false},
        {R"({"id":3,"cmd":"x","cmd":"y"})", 3, "y", false},
        {R"({"id":3,"cmd":"x","more":[1]})", 3, "x", false},
        {R"({ "id": 3, "cmd": "x" })", 3, "x", false},
        {R"({"cmd":"x","id":3})", 3, "x", false},
        {R"({"id":3,"cmd":"a\u005fb\"c"})", 3, "a_b\"c", false},
        {R"({"id":3,"cmd":"é"})", 3, "é", false},
        {R"({"id":03,"cmd":"x"})", std::nullopt, "", false},
        {R"({"id":3,"cmd":"x"} )", 3, "x", false},
        {R"({"id":3,"cmd":"x"}})", std::nullopt, "", false},
        {R"({"id":3,"cmd":"x")", std::nullopt, "", false},
        {R"({"id":3,"cmd":"x","bytes":tru})", std::nullopt, "", false},
        {std::string("{\"id\":3,\"cmd\":\"a\tb\"}"), std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        const std::string text = c.header + "\n{}";
        auto r = parse_request(text);
        if (!c.id) {
            ASSERT_FALSE(r) << c.header;
            EXPECT_EQ(r.error(), "invalid command request") << c.header;
            continue;
        }
        ASSERT_TRUE(r) << c.header << ": " << r.error();
        EXPECT_EQ(r->id, *c.id) << c.header;
        EXPECT_EQ(r->command, c.command) << c.header;
        EXPECT_EQ(r->bytes, c.bytes) << c.header;
        EXPECT_EQ(r->args_text, "{}") << c.header;
    }
}

TEST(BridgeRequest, ArgumentsMustBeAnObjectOfBoundedSize) {
    auto args = [](std::string text, bool bytes = false) {
        static std::string keep;
        keep = std::move(text);
        Request r{1, "cmd", bytes, keep};
        return parse_args(r);
    };
    struct Case {
        std::string text;
        const char* error;  // nullptr: accepted
        const char* value;
    } cases[] = {
        {"{\"a\":[1,2],\"b\":\"é\"}", nullptr, "{\"a\":[1,2],\"b\":\"é\"}"},
        {"null", nullptr, "{}"},
        {"  {}  ", nullptr, "{}"},
        {"5", "Command cmd expects its arguments as a JSON object, not a number", nullptr},
        {"[1]", "Command cmd expects its arguments as a JSON object, not an array", nullptr},
        {"\"x\"", "Command cmd expects its arguments as a JSON object, not a string", nullptr},
        {"true", "Command cmd expects its arguments as a JSON object, not a boolean", nullptr},
        {"{\"a\":", "Command cmd arguments are not valid JSON", nullptr},
        {"{} {}", "Command cmd arguments are not valid JSON", nullptr},
        {"", "Command cmd arguments are not valid JSON", nullptr},
        // Nesting past the parser's bound is refused before it is built.
        {"{\"a\":" + std::string(60000, '[') + std::string(60000, ']') + "}",
         "Command cmd arguments are not valid JSON", nullptr},
    };
    for (const Case& c : cases) {
        auto r = args(c.text);
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(core::dump_compact(*r), c.value);
        }
    }
    // Key order is kept for the command's record reader.
    EXPECT_EQ(core::dump_compact(*args("{\"z\":1,\"a\":2}")), "{\"z\":1,\"a\":2}");
    // Bytes: no JSON to read, an empty object.
    EXPECT_EQ(core::dump_compact(*args("\x01\x02", true)), "{}");

    std::string at_limit = "{\"s\":\"" + std::string(MAX_ARGS_BYTES - 8, 'x') + "\"}";
    ASSERT_EQ(at_limit.size(), MAX_ARGS_BYTES);
    EXPECT_TRUE(args(at_limit));
    auto over = args(at_limit + " ");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Command cmd arguments are too large: 4194305 bytes, at most 4194304 bytes");
}

TEST(BridgeAnswer, EnvelopesAreCompactJsonEvenForInvalidText) {
    EXPECT_EQ(envelope_ok(3, core::OrderedJson::parse("{\"b\":1,\"a\":[true,null]}")),
              "{\"id\":3,\"ok\":true,\"value\":{\"b\":1,\"a\":[true,null]}}");
    EXPECT_EQ(envelope_ok(4, nullptr), "{\"id\":4,\"ok\":true,\"value\":null}");
    EXPECT_EQ(envelope_error(std::nullopt, "bad \"x\"\n"), "{\"id\":null,\"ok\":false,\"error\":\"bad \\\"x\\\"\\n\"}");
    // Text that is not UTF-8 (a file name, say) must not stop the answer.
    EXPECT_EQ(envelope_error(5, "name \xff end"), "{\"id\":5,\"ok\":false,\"error\":\"name \xef\xbf\xbd end\"}");
    EXPECT_EQ(envelope_ok(6, core::OrderedJson("\xc3")), "{\"id\":6,\"ok\":true,\"value\":\"\xef\xbf\xbd\"}");

    EXPECT_EQ(subscription_line(true, "agent://call", 12), "+[\"agent://call\",12]\n");
    EXPECT_EQ(subscription_line(false, "x\ny", 1), "-[\"x\\ny\",1]\n");
}

TEST(BridgeAnswer, FixedTextsNameTheCommand) {
    EXPECT_EQ(not_allowed_text("agent_info"), "Command agent_info not allowed by ACL");
    EXPECT_EQ(not_found_text("agent_alive "), "Command agent_alive  not found");
    EXPECT_EQ(dropped_text("ws_search"), "Command ws_search was dropped");
}

}  // namespace
}  // namespace shell::detail
