#include "browser/element_lookup.h"

#include <fmt/format.h>

#include "browser/eval.h"
#include "browser/remote_values.h"

namespace browser {

namespace {

double number_or_zero(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

std::string browser_element_box_script(std::string_view selector) {
    return fmt::format("(() => {{ const e = document.querySelector({}); if (!e) return null; "
                       "e.scrollIntoView({{block: 'center', inline: 'center', behavior: 'instant'}}); "
                       "const r = e.getBoundingClientRect(); "
                       "const t = String(e.innerText || e.value || e.getAttribute('aria-label') || '')"
                       ".replace(/\\s+/g, ' ').trim().slice(0, 60); "
                       "return {{x: r.left + r.width / 2, y: r.top + r.height / 2, left: r.left + window.scrollX, "
                       "top: r.top + window.scrollY, w: r.width, h: r.height, "
                       "label: e.tagName.toLowerCase() + ' \"' + t + '\"'}}; }})()",
                       browser_js_string(selector));
}

core::Expected<ElementBox> browser_element_box_result(std::string_view selector,
                                                      const core::Expected<nlohmann::json>& value) {
    if (!value) return core::fail(fmt::format("The selector {} did not work: {}", selector, value.error()));
    const auto& v = *value;
    if (v.is_null()) return core::fail(fmt::format("No element matches the selector {}.", selector));
    auto positive = [&](const char* name) {
        auto it = v.find(name);
        return it != v.end() && it->is_number() && it->get<double>() > 0;
    };
    if (!v.is_object() || !positive("w") || !positive("h"))
        return core::fail(fmt::format("The element {} is not visible (it has no size).", selector));
    ElementBox box;
    box.x = number_or_zero(v, "x");
    box.y = number_or_zero(v, "y");
    box.left = number_or_zero(v, "left");
    box.top = number_or_zero(v, "top");
    box.w = number_or_zero(v, "w");
    box.h = number_or_zero(v, "h");
    if (auto it = v.find("label"); it != v.end() && it->is_string()) box.label = it->get<std::string>();
    return box;
}

core::Expected<ElementBox> browser_element_box(BrowserSession& session, std::string_view selector,
                                               std::stop_token stop) {
    return browser_element_box_result(selector,
                                      browser_eval_value(session, browser_element_box_script(selector), stop));
}

}  // namespace browser
