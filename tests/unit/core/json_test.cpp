#include <gtest/gtest.h>

#include "core/json.h"

namespace {

using core::OrderedJson;

struct Prefs {
    bool enabled = true;
    std::string lang = "fa";
    int64_t count = 0;
};

core::Expected<Prefs> read_prefs(const OrderedJson& v) {
    Prefs p;
    static constexpr std::string_view langs[] = {"fa", "en"};
    core::Field fields[] = {
        {"enabled", [&](const OrderedJson& j) -> core::Expected<void> { p.enabled = TRY(core::read_bool(j)); return {}; }},
        {"lang", [&](const OrderedJson& j) -> core::Expected<void> { p.lang = TRY(core::read_choice(j, langs)); return {}; }},
        {"count", [&](const OrderedJson& j) -> core::Expected<void> { p.count = TRY(core::read_i64(j)); return {}; }, true},
    };
    TRY(core::read_record(v, "Prefs", fields));
    return p;
}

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
    auto strict = core::parse_json_ordered(R"({"count":1,"count":2})", core::DuplicateKeys::Error);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), "duplicate field `count`");
    // The same key in two different objects is fine.
    EXPECT_TRUE(core::parse_json_ordered(R"({"a":{"k":1},"b":{"k":2}})", core::DuplicateKeys::Error));
    EXPECT_FALSE(core::parse_json_ordered(R"({"a":1} x)"));
}

TEST(Json, NumbersAndOrder) {
    EXPECT_EQ(core::format_number(100), "100");
    EXPECT_EQ(core::format_number(12.5), "12.5");
    EXPECT_EQ(core::format_number(0.1), "0.1");
    EXPECT_EQ(core::format_number(1e21), "1000000000000000000000");
    EXPECT_EQ(core::format_number(-3), "-3");
    OrderedJson o;
    o["zeta"] = 1;
    o["alpha"] = "\xE2\x80\x8C";
    EXPECT_EQ(core::dump_compact(o), "{\"zeta\":1,\"alpha\":\"\xE2\x80\x8C\"}");
    EXPECT_EQ(core::read_u64(OrderedJson(-1)).error(), "invalid value: integer `-1`, expected u64");
}

}  // namespace
