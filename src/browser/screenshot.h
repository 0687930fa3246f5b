#pragma once
// Screenshots small enough to travel with a tool result: the viewport, the
// whole page (up to 8000 pixels tall) or one element, as JPEG, trying up to
// five quality and scale steps until the base64 text fits 1,500,000
// characters.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/element_lookup.h"
#include "core/expected.h"

namespace browser {

struct BrowserSession;

// CSS pixels, page coordinates.
struct ScreenshotRegion {
    double x = 0, y = 0, width = 0, height = 0;
    bool clipped = false;  // an explicit clip (element or full page), not the viewport
};

struct ScreenshotStep {
    int quality;
    double scale;
};
inline constexpr std::array<ScreenshotStep, 5> SCREENSHOT_STEPS = {
    {{70, 1.0}, {50, 1.0}, {35, 1.0}, {35, 0.5}, {25, 0.35}}};
inline constexpr size_t SCREENSHOT_MAX_CHARS = 1'500'000;

struct Screenshot {
    std::string data;                // base64 JPEG as the browser sent it
    uint32_t width = 0, height = 0;  // pixels
};

// The regions, pure: an element's box (width rounded up and capped at 4000,
// height at 8000); the full page from "Page.getLayoutMetrics"'s reply (the
// viewport width, the content height rounded up and kept to 1..8000, the
// viewport height when the reply has none); the viewport.
ScreenshotRegion browser_element_region(const ElementBox& box);
ScreenshotRegion browser_full_page_region(const nlohmann::json& metrics, uint32_t viewport_width,
                                          uint32_t viewport_height);
ScreenshotRegion browser_viewport_region(uint32_t viewport_width, uint32_t viewport_height);

// The params of "Page.captureScreenshot" for one step. Pure.
nlohmann::json browser_screenshot_params(const ScreenshotRegion& region, const ScreenshotStep& step);

// A length in CSS pixels at a scale, in whole pixels (halves away from zero,
// kept to 0..4294967295). Pure.
uint32_t browser_screenshot_pixels(double length, double scale);

// Captures the element of `selector` when it is not empty, else the full page
// when asked, else the viewport. Fails with the lookup's text, a DevTools
// error text, "The browser returned an empty screenshot." or "The screenshot
// is too large to send even at low quality; try a smaller viewport or a
// selector.". `after_first_capture`, when given, runs once the first
// capture command is on its way, before its reply is waited for. Blocks.
core::Expected<Screenshot> browser_screenshot(BrowserSession& session, std::string_view selector, bool full_page,
                                              std::stop_token stop = {},
                                              const std::function<void()>& after_first_capture = {});

}  // namespace browser
