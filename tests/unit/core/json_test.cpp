/*
 * Pins down the JSON layer: a record reader built from named field callbacks that takes an object
 * or a positional array, with its error texts checked word for word; duplicate keys refused on
 * request; a depth bound shared by all three parse entry points; and number formatting and key
 * order on output. read_prefs shows the intended use: each Field closure writes into a local Prefs
 * it captures by reference, and the filled value is returned only after read_record succeeds.
 */
#include <gtest/gtest.h>

#include "core/json.h"

namespace {

using core::OrderedJson;

// These defaults stand for fields an object leaves out; the case {"count":1} expects enabled true
// and lang "fa".
struct Prefs {
    bool enabled = true;
    std::string lang = "fa";
    int64_t count = 0;
};

core::Expected<Prefs> read_prefs(const OrderedJson& v) {
    Prefs p;
    // This order is the order named in the error text "expected `fa` or `en`".
    static constexpr std::string_view langs[] = {"fa", "en"};
    // The field order is also the position order for the array form, so [false,"en",3] fills
    // enabled, lang and count. The trailing true on count makes it required: an object without it
    // fails with "missing field `count`", while enabled and lang may be left out.
    core::Field fields[] = {
        {"enabled",
         [&](const OrderedJson& j) -> core::Expected<void> {
             // TRY returns the reader's error from the lambda at once, so the assignment to p is
             // skipped.
             p.enabled = TRY(core::read_bool(j));
             return {};
         }},
        {"lang",
         [&](const OrderedJson& j) -> core::Expected<void> {
             p.lang = TRY(core::read_choice(j, langs));
             return {};
         }},
        {"count",
         [&](const OrderedJson& j) -> core::Expected<void> {
             p.count = TRY(core::read_i64(j));
             return {};
         },
         true},
    };
    // "Prefs" is the name that appears in errors such as "expected struct Prefs with 3 elements".
    TRY(core::read_record(v, "Prefs", fields));
    return p;
}

// Unknown keys such as "other" are ignored, a one-key object like {"en":null} picks that variant,
// and an array must hold exactly three entries.
TEST(RecordReader, ObjectAndArrayForms) {
    struct Case {
        std::string json;
        std::string error;  // empty: success
        bool enabled = true;
        std::string lang = "fa";
    } cases[] = {
        {R"({"count":1})", "", true, "fa"},
        {R"({"count":1,"enabled":false,"lang":"en","other":[1,2]})", "", false, "en"},
        {R"({"enabled":false})", "missing field `count`"},
        {R"({"count":1,"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"count":1,"lang":"de"})", "unknown variant `de`, expected `fa` or `en`"},
        {R"({"count":1,"lang":{"en":null}})", "", true, "en"},
        {R"({"count":12.5})", "invalid type: floating point `12.5`, expected i64"},
        {R"({"count":1,"enabled":null})", "invalid type: null, expected a boolean"},
        {R"([false,"en",3])", "", false, "en"},
        {R"([false])", "invalid length 1, expected struct Prefs with 3 elements"},
        {R"([false,"en",3,4])", "invalid length 4, expected struct Prefs with 3 elements"},
        {R"("x")", "invalid type: string \"x\", expected struct Prefs"},
    };
    for (auto& c : cases) {
        auto parsed = core::parse_json_ordered(c.json);
        ASSERT_TRUE(parsed) << c.json;
        auto r = read_prefs(*parsed);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.json << ": " << r.error();
            EXPECT_EQ(r->enabled, c.enabled) << c.json;
            EXPECT_EQ(r->lang, c.lang) << c.json;
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error(), c.error) << c.json;
        }
    }
}

TEST(RecordReader, DuplicateKeysWhenAsked) {
    // Only with DuplicateKeys::Error does a repeated key in one object fail.
    auto strict = core::parse_json_ordered(R"({"count":1,"count":2})", core::DuplicateKeys::Error);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), "duplicate field `count`");
    // The same key in two different objects is fine.
    EXPECT_TRUE(core::parse_json_ordered(R"({"a":{"k":1},"b":{"k":2}})", core::DuplicateKeys::Error));
    // Text after the value is rejected even in the default mode.
    EXPECT_FALSE(core::parse_json_ordered(R"({"a":1} x)"));
}

// Outside text must not choose how deep the recursive copy and destruction
// of a value go: deeper than the bound is a parse error, in every parser.
TEST(Json, NestingDepthIsBounded) {
    auto nested = [](size_t depth, char open, const std::string& inner, char close) {
        return std::string(depth, open) + inner + std::string(depth, close);
    };
    auto objects = [](size_t depth) {
        std::string text;
        for (size_t i = 0; i < depth; ++i) text += "{\"k\":";
        return text + "1" + std::string(depth, '}');
    };
    // The expected error text below fixes this bound at 128.
    const size_t max = core::MAX_JSON_DEPTH;
    // This builds 10001 small arrays side by side, only two levels deep, so width alone must not
    // trip the bound.
    std::string wide = "[[1]";
    for (int i = 0; i < 10000; ++i) wide += ",[1]";
    wide += "]";
    struct Case {
        std::string name;
        std::string text;
        bool ok;
    } cases[] = {
        {"arrays at the bound", nested(max, '[', "1", ']'), true},
        {"arrays one past", nested(max + 1, '[', "1", ']'), false},
        {"objects at the bound", objects(max), true},
        {"objects one past", objects(max + 1), false},
        {"mixed, one past", "{\"a\":" + nested(max, '[', "", ']') + "}", false},
        {"100,000 arrays", nested(100000, '[', "", ']'), false},
        {"unclosed 100,000 arrays", std::string(100000, '['), false},
        {"wide but shallow", wide, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = core::parse_json(c.text);
        auto ordered = core::parse_json_ordered(c.text);
        auto strict = core::parse_json_ordered(c.text, core::DuplicateKeys::Error);
        EXPECT_EQ(bool(plain), c.ok);
        EXPECT_EQ(bool(ordered), c.ok);
        EXPECT_EQ(bool(strict), c.ok);
        if (c.ok) {
            // The accepted value survives a copy and a dump.
            OrderedJson copy = *ordered;
            EXPECT_EQ(core::dump_compact(copy).size(), core::dump_compact(*ordered).size());
        } else if (c.name != "unclosed 100,000 arrays") {
            EXPECT_EQ(ordered.error(), "JSON nested deeper than 128 levels");
        }
    }
}

TEST(Json, NumbersAndOrder) {
    EXPECT_EQ(core::format_number(100), "100");
    EXPECT_EQ(core::format_number(12.5), "12.5");
    EXPECT_EQ(core::format_number(0.1), "0.1");
    // Large whole numbers come out as plain digits with no exponent.
    EXPECT_EQ(core::format_number(1e21), "1000000000000000000000");
    EXPECT_EQ(core::format_number(-3), "-3");
    // The dump keeps insertion order, zeta before alpha, and the multibyte string's bytes appear
    // unescaped.
    OrderedJson o;
    o["zeta"] = 1;
    o["alpha"] = "\xE2\x80\x8C";
    EXPECT_EQ(core::dump_compact(o), "{\"zeta\":1,\"alpha\":\"\xE2\x80\x8C\"}");
    // A negative value is refused rather than wrapped to a large unsigned number.
    EXPECT_EQ(core::read_u64(OrderedJson(-1)).error(), "invalid value: integer `-1`, expected u64");
}

}  // namespace
