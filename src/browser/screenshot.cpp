/*
 * Picks the region to capture (an element's box, the full page from the layout metrics, or the
 * viewport), then walks SCREENSHOT_STEPS from the best quality down, sending
 * Page.captureScreenshot for each step and returning the first reply whose base64 text fits
 * SCREENSHOT_MAX_CHARS. Within one step, a capture that goes unanswered or is refused while the
 * page moves on is sent again until a single deadline shared by all steps. The pixel size returned
 * is the region's size at the scale of the step that fit.
 */
#include "browser/screenshot.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "browser/page_call.h"
#include "browser/session.h"

namespace browser {

using nlohmann::json;

ScreenshotRegion browser_element_region(const ElementBox& box) {
    // Left and top are kept as they are; a width of 120.2 becomes 121, and a width of 5000 becomes
    // 4000. The region is clipped, so the capture may reach beyond the viewport.
    return {box.left, box.top, std::min(std::ceil(box.w), 4000.0), std::min(std::ceil(box.h), 8000.0), true};
}

ScreenshotRegion browser_full_page_region(const json& metrics, uint32_t viewport_width, uint32_t viewport_height) {
    double height = viewport_height;
    if (metrics.is_object()) {
        auto size = metrics.find("cssContentSize");
        // The reply's cssContentSize is preferred; contentSize is used only when that is missing
        // or not an object.
        if (size == metrics.end() || !size->is_object()) size = metrics.find("contentSize");
        if (size != metrics.end() && size->is_object()) {
            auto h = size->find("height");
            if (h != size->end() && h->is_number()) height = std::ceil(h->get<double>());
        }
    }
    // A 20000-pixel page becomes 8000, and a reported height of 0 becomes 1; the width is always
    // the viewport's.
    height = std::clamp(height, 1.0, 8000.0);
    return {0, 0, static_cast<double>(viewport_width), height, true};
}

ScreenshotRegion browser_viewport_region(uint32_t viewport_width, uint32_t viewport_height) {
    // Not clipped: at scale 1 the params carry no clip, so the browser captures what its viewport
    // shows.
    return {0, 0, static_cast<double>(viewport_width), static_cast<double>(viewport_height), false};
}

json browser_screenshot_params(const ScreenshotRegion& region, const ScreenshotStep& step) {
    json params = {{"format", "jpeg"}, {"quality", step.quality}, {"fromSurface", true}};
    // A clip is needed for an explicit region, or to apply a scale below 1. A viewport at step
    // {35, 0.5} gets a clip at 0,0 of the viewport's size, while at step {70, 1.0} the params hold
    // only format, quality and fromSurface.
    if (region.clipped || step.scale < 1.0) {
        params["clip"] = {{"x", region.clipped ? region.x : 0.0},
                          {"y", region.clipped ? region.y : 0.0},
                          {"width", region.width},
                          {"height", region.height},
                          {"scale", step.scale}};
        // This is false for a scaled viewport, so only element and full-page regions are captured
        // past the viewport.
        params["captureBeyondViewport"] = region.clipped;
    }
    return params;
}

uint32_t browser_screenshot_pixels(double length, double scale) {
    double v = std::round(length * scale);
    // The negated test also catches NaN. Example: 801 * 0.35 = 280.35 rounds to 280.
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

core::Expected<Screenshot> browser_screenshot(BrowserSession& session, std::string_view selector, bool full_page,
                                              std::stop_token stop, const std::function<void()>& after_first_capture) {
    ScreenshotRegion region;
    if (!selector.empty()) {
        region = browser_element_region(TRY(browser_element_box(session, selector, stop)));
    } else if (full_page) {
        json metrics = TRY(browser_page_call(session, "Page.getLayoutMetrics", json::object(), stop));
        region = browser_full_page_region(metrics, session.width, session.height);
    } else {
        region = browser_viewport_region(session.width, session.height);
    }
    // One deadline covers every step and every resend, so time spent retrying in an early step
    // leaves less for the later ones.
    const auto deadline = session.clock->now() + browser_page_moving_on_limit(session);
    for (const auto& step : SCREENSHOT_STEPS) {
        // Each path through the inner loop overwrites this before it breaks.
        core::Expected<json> captured = core::fail("");
        for (bool first = true;; first = false) {
            // The commit count is read before sending, so the wait can tell whether a new document
            // committed after this capture went out.
            const uint64_t commits = browser_commit_count(*session.events);
            auto capture =
                browser_page_send(session, "Page.captureScreenshot", browser_screenshot_params(region, step), stop);
            // This runs only for the very first send of the first step, and only if the command
            // actually went out. Resends and later steps never run it again.
            if (first && &step == &SCREENSHOT_STEPS[0] && capture.sent && after_first_capture) after_first_capture();
            auto outcome = browser_page_wait_in_document(session, capture, commits, stop);
            // The page that is there once it has moved on is the one shown:
            // a capture still pending when the next document commits is
            // never answered, and one refused while the page moves on is
            // refused until it has; either goes again.
            if (!outcome) {
                if (session.clock->now() < deadline) continue;
                captured = core::fail(CdpFailure::TimedOut,
                                      std::string("The browser did not answer Page.captureScreenshot in time."));
                break;
            }
            captured = std::move(*outcome);
            // The loop stops on success, on an error that is not the page moving on, or when
            // waiting for the page to move on fails. Otherwise the same step is sent again.
            if (captured || !browser_page_moving_on(captured.error()) ||
                !browser_wait_page_moved_on(session, deadline, stop))
                break;
        }
        // A DevTools error or a timeout ends the whole screenshot here; it does not fall through
        // to the next step.
        json reply = TRY(std::move(captured));
        auto data = reply.is_object() ? reply.find("data") : reply.end();
        if (!reply.is_object() || data == reply.end() || !data->is_string() ||
            data->get_ref<const std::string&>().empty())
            return core::fail("The browser returned an empty screenshot.");
        // Base64 is ASCII: bytes are characters.
        auto& text = data->get_ref<std::string&>();
        // A text that is too long is dropped, and the next, smaller step is tried.
        if (text.size() > SCREENSHOT_MAX_CHARS) continue;
        return Screenshot{std::move(text), browser_screenshot_pixels(region.width, step.scale),
                          browser_screenshot_pixels(region.height, step.scale)};
    }
    // This is reached only when all five steps produced text over the limit.
    return core::fail("The screenshot is too large to send even at low quality; try a smaller viewport or a selector.");
}

}  // namespace browser
