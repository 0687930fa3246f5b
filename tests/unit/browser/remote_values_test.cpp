// Remote values, exceptions, the character cut, string literals and numbers.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/remote_values.h"

namespace {

using nlohmann::json;

// Each case pairs a remote value, as JSON, with its expected text.
TEST(RemoteValues, DescribeValue) {
    struct Case {
        const char* remote;
        const char* text;
    };
    // A string's own value comes out unquoted, and an object's value comes out as compact JSON. A
    // preview lists its properties as "name: value", in brackets for the array subtype and in
    // braces otherwise, with an empty value where one is absent. A description stands in when
    // there is no value, and unserializableValue is used for a number. A bigint whose description
    // is not a string shows only its type. Input with no type, or that is not an object, gives an
    // empty string.
    const Case cases[] = {
        {R"({"type":"string","value":"hi \"x\""})", "hi \"x\""},
        {R"({"type":"object","value":{"a":[1,2]}})", R"({"a":[1,2]})"},
        {R"({"type":"object","value":null})", "null"},
        {R"({"type":"object","subtype":"array","preview":{"properties":[{"name":"0","value":"a"},{"name":"1","value":"b"}]}})",
         "[0: a, 1: b]"},
        {R"({"type":"object","preview":{"properties":[{"name":"0","value":"a"},{"name":"1","value":"b"}]}})",
         "{0: a, 1: b}"},
        {R"({"type":"object","subtype":"array","preview":{"properties":[]}})", "[]"},
        {R"({"type":"object","preview":{"properties":[]}})", "{}"},
        {R"({"type":"object","preview":{"properties":[{"name":"k"}]}})", "{k: }"},
        {R"({"type":"object","description":"HTMLDivElement"})", "HTMLDivElement"},
        {R"({"type":"number","unserializableValue":"NaN"})", "NaN"},
        {R"({"type":"bigint","description":7,"unserializableValue":"1n"})", "bigint"},
        {R"({"type":"undefined"})", "undefined"},
        {R"({"preview":"x"})", ""},
        {R"("text")", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        EXPECT_EQ(browser::browser_describe_value(json::parse(c.remote)), c.text);
    }
}

TEST(RemoteValues, DescribeException) {
    struct Case {
        const char* details;
        const char* text;
    };
    // "Uncaught " is added unless the description already starts with the whole word, so "Uncaugh"
    // gets the prefix. Only the first stack frame line is kept, joined by a space, and a following
    // line that is not a frame is dropped. lineNumber counts from zero, so 9 is shown as 10. A
    // line without a url is dropped, and a non-integer line leaves the url alone. Empty or null
    // details fall back to "Uncaught exception".
    const Case cases[] = {
        {R"({"exception":{"description":"TypeError: x is null\n    at f (app.js:3:1)\n    at g"}})",
         "Uncaught TypeError: x is null at f (app.js:3:1)"},
        {R"({"exception":{"description":"Uncaught Error: boom\r\nnot a frame"},"url":"a.js","lineNumber":0})",
         "Uncaught Error: boom (a.js:1)"},
        {R"({"exception":{"value":"plain"},"url":"a.js"})", "Uncaught plain (a.js)"},
        {R"({"exception":{"value":{"code":4}}})", R"(Uncaught {"code":4})"},
        {R"({"exception":{"description":"Uncaught"}})", "Uncaught"},
        {R"({"exception":{"description":"Uncaugh"}})", "Uncaught Uncaugh"},
        {R"({"text":"Uncaught","url":"app.js","lineNumber":9})", "Uncaught (app.js:10)"},
        {R"({"text":"Uncaught","lineNumber":9})", "Uncaught"},
        {R"({"text":"Uncaught","url":"app.js","lineNumber":1.5})", "Uncaught (app.js)"},
        {R"({})", "Uncaught exception"},
        {R"(null)", "Uncaught exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.details);
        EXPECT_EQ(browser::browser_describe_exception(json::parse(c.details)), c.text);
    }
}

// The limit counts characters, not bytes. The 120 two-byte characters, 240 bytes in all, pass
// whole, while a 121st character cuts the text to 120 and appends " …". A zero limit on non-empty
// text leaves only the marker.
TEST(RemoteValues, CutText) {
    std::string title120(120, 't'), title130(130, 't');
    std::string accented;
    for (int i = 0; i < 120; ++i) accented += "\xc3\xa9";  // é, two bytes each
    EXPECT_EQ(browser::browser_cut_text(title120, 120), title120);
    EXPECT_EQ(browser::browser_cut_text(title130, 120), title120 + " \u2026");
    EXPECT_EQ(browser::browser_cut_text(accented, 120), accented);
    EXPECT_EQ(browser::browser_cut_text(accented + "x", 120), accented + " \u2026");
    EXPECT_EQ(browser::browser_cut_text("", 0), "");
    EXPECT_EQ(browser::browser_cut_text("ab", 0), " \u2026");
}

TEST(RemoteValues, JsStringReadsBackTheSameText) {
    // Each text must survive a JSON parse unchanged, so the literal is double-quoted and escapes
    // quotes, backslashes, newlines and U+2028.
    for (const char* text : {"a[title=\"x\\\"y\"]", "back\\slash", "line\nfeed", "\u2028", ""}) {
        SCOPED_TRACE(text);
        std::string literal = browser::browser_js_string(text);
        EXPECT_EQ(literal.front(), '"');
        EXPECT_EQ(json::parse(literal).get<std::string>(), text);
    }
    // Invalid UTF-8 yields an empty literal rather than an error.
    EXPECT_EQ(browser::browser_js_string("bad \xff utf-8"), "\"\"");
}

TEST(RemoteValues, NumberText) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole values print with no decimal point, and -0 prints as "0". 1e21 and 1e-7 are written
    // out in full, where JavaScript's own number-to-string conversion would use exponent form.
    const Case cases[] = {{500.0, "500"},
                          {250.5, "250.5"},
                          {100.4, "100.4"},
                          {-300, "-300"},
                          {0.1, "0.1"},
                          {-0.0, "0"},
                          {1e21, "1000000000000000000000"},
                          {1e-7, "0.0000001"}};
    for (const auto& c : cases) EXPECT_EQ(browser::browser_number_text(c.value), c.text) << c.value;
}

}  // namespace
