// The pure parts of the actions: key events, device emulation, the element
// lookup's outcome, screenshot regions and steps, and the eval result text.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/element_lookup.h"
#include "browser/emulation.h"
#include "browser/eval.h"
#include "browser/key_events.h"
#include "browser/keys.h"
#include "browser/screenshot.h"

namespace {

using nlohmann::json;

// Keys that produce text (Enter, shift+a) send keyDown with text and unmodifiedText, while ctrl
// combinations and Tab send rawKeyDown without text. Ctrl gives modifiers 2 and shift gives 8,
// modifier names match in any case, and keyUp never carries text.
TEST(KeyEvents, DownAndUp) {
    struct Case {
        const char* key;
        const char* down;
        const char* up;
    };
    const Case cases[] = {
        {"Enter",
         R"({"code":"Enter","key":"Enter","modifiers":0,"text":"\r","type":"keyDown","unmodifiedText":"\r","windowsVirtualKeyCode":13})",
         R"({"code":"Enter","key":"Enter","modifiers":0,"type":"keyUp","windowsVirtualKeyCode":13})"},
        {"ctrl+a", R"({"code":"KeyA","key":"a","modifiers":2,"type":"rawKeyDown","windowsVirtualKeyCode":65})",
         R"({"code":"KeyA","key":"a","modifiers":2,"type":"keyUp","windowsVirtualKeyCode":65})"},
        {"shift+a",
         R"({"code":"KeyA","key":"A","modifiers":8,"text":"A","type":"keyDown","unmodifiedText":"A","windowsVirtualKeyCode":65})",
         R"({"code":"KeyA","key":"A","modifiers":8,"type":"keyUp","windowsVirtualKeyCode":65})"},
        {"Shift+Tab", R"({"code":"Tab","key":"Tab","modifiers":8,"type":"rawKeyDown","windowsVirtualKeyCode":9})",
         R"({"code":"Tab","key":"Tab","modifiers":8,"type":"keyUp","windowsVirtualKeyCode":9})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto combo = browser::browser_parse_keys(c.key);
        ASSERT_TRUE(combo);
        auto params = browser::browser_key_event_params(*combo);
        // nlohmann::json keeps object keys sorted by default, so the expected strings list their
        // keys alphabetically.
        EXPECT_EQ(params.down.dump(), c.down);
        EXPECT_EQ(params.up.dump(), c.up);
    }
}

// A width of 500 is treated as a phone: mobile metrics, touch with 5 points, and a mobile user
// agent built from version "131" in place of the one given. A width of 501 keeps the given agent,
// and an empty agent sends no agent override at all.
TEST(Emulation, Commands) {
    struct Case {
        uint32_t width, height;
        const char* agent;
        const char* expected;  // method params | ...
    };
    const Case cases[] = {
        {500, 900, "desktop",
         "Emulation.setDeviceMetricsOverride "
         R"({"deviceScaleFactor":1,"height":900,"mobile":true,"width":500})"
         "|Emulation.setTouchEmulationEnabled "
         R"({"enabled":true,"maxTouchPoints":5})"
         "|Emulation.setUserAgentOverride "
         R"({"userAgent":"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Mobile Safari/537.36"})"},
        {501, 800, "desktop",
         "Emulation.setDeviceMetricsOverride "
         R"({"deviceScaleFactor":1,"height":800,"mobile":false,"width":501})"
         "|Emulation.setTouchEmulationEnabled "
         R"({"enabled":false})"
         "|Emulation.setUserAgentOverride "
         R"({"userAgent":"desktop"})"},
        {1280, 800, "",
         "Emulation.setDeviceMetricsOverride "
         R"({"deviceScaleFactor":1,"height":800,"mobile":false,"width":1280})"
         "|Emulation.setTouchEmulationEnabled "
         R"({"enabled":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        std::string got;
        // The commands come back as method and params pairs, and are joined with "|" so the whole
        // sequence, including its order, is compared at once.
        for (const auto& [method, params] : browser::browser_emulation_commands(c.width, c.height, "131", c.agent)) {
            if (!got.empty()) got += "|";
            got += method + " " + params.dump();
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ElementLookup, Outcome) {
    using browser::browser_element_box_result;
    // A failed lookup wraps its message, and a null result means nothing matched the selector.
    EXPECT_EQ(browser_element_box_result("#a", core::fail("boom")).error(), "The selector #a did not work: boom");
    EXPECT_EQ(browser_element_box_result("#a", json()).error(), "No element matches the selector #a.");
    // A zero or missing size, a size given as a string, or a result that is not an object all
    // count as an element with no size.
    for (const char* v : {R"({"w":0,"h":5})", R"({"w":5})", R"({"w":"5","h":5})", "[1]", "true"}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(browser_element_box_result("#a", json::parse(v)).error(),
                  "The element #a is not visible (it has no size).");
    }
    auto box = browser_element_box_result(
        "#a", json::parse(R"({"x":99.5,"y":10,"left":20,"top":"no","w":10.5,"h":1,"label":"a \"x\""})"));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->x, 99.5);
    EXPECT_EQ(box->y, 10.0);
    EXPECT_EQ(box->left, 20.0);
    // A position that is not a number, like top "no", becomes 0 instead of failing the lookup.
    EXPECT_EQ(box->top, 0.0);
    EXPECT_EQ(box->label, "a \"x\"");
}

TEST(Screenshot, RegionsParamsAndPixels) {
    using namespace browser;
    // The region starts at 30, 4000.5; the width 5000.2 comes out as 4000 and the height 10.1 is
    // rounded up to 11, and the region is marked clipped.
    ScreenshotRegion element = browser_element_region(ElementBox{"", 0, 0, 30, 4000.5, 5000.2, 10.1});
    EXPECT_EQ(element.x, 30);
    EXPECT_EQ(element.y, 4000.5);
    EXPECT_EQ(element.width, 4000);
    EXPECT_EQ(element.height, 11);
    EXPECT_TRUE(element.clipped);

    struct PageCase {
        const char* metrics;
        double height;
    };
    // The full-page height prefers cssContentSize, capped at 8000 and rounded up (1234.2 gives
    // 1235). When that is not an object it uses contentSize, with at least 1, and with neither it
    // uses the viewport height of 700.
    const PageCase pages[] = {
        {R"({"cssContentSize":{"height":20000},"contentSize":{"height":5}})", 8000},
        {R"({"cssContentSize":{"height":1234.2}})", 1235},
        {R"({"cssContentSize":"x","contentSize":{"height":900}})", 900},
        {R"({"contentSize":{"height":0}})", 1},
        {R"({})", 700},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.metrics);
        auto region = browser_full_page_region(json::parse(p.metrics), 1000, 700);
        EXPECT_EQ(region.width, 1000);
        EXPECT_EQ(region.height, p.height);
        EXPECT_TRUE(region.clipped);
    }

    // At step 0 a viewport shot sends no clip; at step 3 it clips to the whole viewport at scale
    // 0.5 with quality 35. The clipped element region sets captureBeyondViewport to true.
    auto viewport = browser_viewport_region(1280, 800);
    EXPECT_EQ(browser_screenshot_params(viewport, SCREENSHOT_STEPS[0]).dump(),
              R"({"format":"jpeg","fromSurface":true,"quality":70})");
    EXPECT_EQ(
        browser_screenshot_params(viewport, SCREENSHOT_STEPS[3]).dump(),
        R"({"captureBeyondViewport":false,"clip":{"height":800.0,"scale":0.5,"width":1280.0,"x":0.0,"y":0.0},"format":"jpeg","fromSurface":true,"quality":35})");
    EXPECT_EQ(
        browser_screenshot_params(element, SCREENSHOT_STEPS[0]).dump(),
        R"({"captureBeyondViewport":true,"clip":{"height":11.0,"scale":1.0,"width":4000.0,"x":30.0,"y":4000.5},"format":"jpeg","fromSurface":true,"quality":70})");

    // The pixel count is size times scale, rounded and clamped to the range of a 32-bit unsigned
    // value: 1281 × 0.35 = 448.35 gives 448, -3 gives 0, and 1e12 gives the maximum.
    EXPECT_EQ(browser_screenshot_pixels(1280, 0.5), 640u);
    EXPECT_EQ(browser_screenshot_pixels(801, 0.5), 401u);  // 400.5 rounds away from zero
    EXPECT_EQ(browser_screenshot_pixels(1281, 0.35), 448u);
    EXPECT_EQ(browser_screenshot_pixels(-3, 1), 0u);
    EXPECT_EQ(browser_screenshot_pixels(1e12, 1), 4294967295u);
}

TEST(Eval, ResultTextAndWrap) {
    using browser::browser_eval_result_text;
    // A string value is shown JSON-quoted, a null value as null, undefined as the word itself, and
    // objects pretty-printed with a two-space indent.
    EXPECT_EQ(browser_eval_result_text(json::parse(R"({"type":"string","value":"T"})")), "\"T\"");
    EXPECT_EQ(browser_eval_result_text(json::parse(R"({"type":"object","value":null})")), "null");
    EXPECT_EQ(browser_eval_result_text(json::parse(R"({"type":"undefined"})")), "undefined");
    EXPECT_EQ(browser_eval_result_text(json::parse(R"({"type":"object","value":{"a":[1]}})")),
              "{\n  \"a\": [\n    1\n  ]\n}");
    // A result with no value, such as a symbol, is shown by its description, and an empty result
    // gives an empty text.
    EXPECT_EQ(browser_eval_result_text(json::parse(R"J({"type":"symbol","description":"Symbol(s)"})J")), "Symbol(s)");
    EXPECT_EQ(browser_eval_result_text(json()), "");
    // 20001 characters is one over the limit, so the text is cut to 20000 characters followed by a
    // space and an ellipsis.
    std::string long_text(20001, 'x');
    EXPECT_EQ(browser_eval_result_text(json{{"type", "number"}, {"description", long_text}}),
              std::string(20000, 'x') + " \u2026");

    // A wrap is needed when the "Illegal return statement" error appears in either the exception's
    // description or the text; other syntax errors, or no exception at all, need no wrap.
    EXPECT_TRUE(browser::browser_needs_function_wrap(
        json::parse(R"({"exceptionDetails":{"exception":{"description":"SyntaxError: Illegal return statement"}}})")));
    EXPECT_TRUE(browser::browser_needs_function_wrap(
        json::parse(R"({"exceptionDetails":{"text":"Uncaught SyntaxError: Illegal return statement"}})")));
    EXPECT_FALSE(browser::browser_needs_function_wrap(
        json::parse(R"({"exceptionDetails":{"text":"Uncaught SyntaxError: Unexpected token"}})")));
    EXPECT_FALSE(browser::browser_needs_function_wrap(json::parse(R"({})")));
}

}  // namespace
