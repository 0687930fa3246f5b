#pragma once
// Finding an element by CSS selector: a script in the page takes the first
// match, scrolls it to the middle of the viewport and measures it.
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/expected.h"

namespace browser {

struct BrowserSession;

// CSS pixels.
struct ElementBox {
    std::string label;         // tag name, a space, and up to 60 characters of text in double quotes
    double x = 0, y = 0;       // centre, viewport coordinates after the scroll
    double left = 0, top = 0;  // top-left corner, page coordinates
    double w = 0, h = 0;       // both > 0
};

// The lookup script around the selector as a string literal. Pure.
std::string browser_element_box_script(std::string_view selector);

// The lookup's outcome from the evaluation's value or error: "The selector
// {} did not work: {}", "No element matches the selector {}." or "The
// element {} is not visible (it has no size).". Pure.
core::Expected<ElementBox> browser_element_box_result(std::string_view selector,
                                                      const core::Expected<nlohmann::json>& value);

// Runs the lookup in the session's page (it scrolls the page, also when the
// element turns out to have no size). The selector is used unchanged. Blocks.
core::Expected<ElementBox> browser_element_box(BrowserSession& session, std::string_view selector,
                                               std::stop_token stop = {});

}  // namespace browser
