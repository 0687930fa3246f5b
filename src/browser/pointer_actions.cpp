// The actions that work a page as a person would: click, hover, type,
// press, scroll and select.
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "browser/action_steps.h"
#include "browser/element_lookup.h"
#include "browser/eval.h"
#include "browser/key_events.h"
#include "browser/page_call.h"
#include "browser/page_waits.h"
#include "browser/remote_values.h"
#include "browser/session.h"
#include "core/text.h"

namespace browser {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// The request's wait_ms overrides each action's own settle time.
milliseconds wait_or(const ActionContext& ctx, uint64_t fallback_ms) {
    return milliseconds(ctx.request.wait_ms.value_or(fallback_ms));
}

std::string rounded(double v) { return browser_number_text(std::round(v)); }

// Counts UTF-8 lead bytes, skipping bytes of the form 10xxxxxx, so "é" (two bytes) counts as one
// character.
size_t char_count(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// A page point in CSS pixels plus the sentence that reports it.
struct Point {
    double x = 0, y = 0;
    std::string text;
};

// The point of a click or hover and its report text.
core::Expected<Point> pointer_target(const ActionContext& ctx, const char* on_element, const char* at_point) {
    const auto& r = ctx.request;
    // A selector takes precedence over x and y. The element's box centre-point values and its
    // label fill the three placeholders of on_element.
    if (!r.selector.empty()) {
        ElementBox box = TRY(browser_element_box(ctx.session, r.selector, ctx.stop));
        return Point{box.x, box.y, fmt::format(fmt::runtime(on_element), box.label, rounded(box.x), rounded(box.y))};
    }
    // Without a selector, missing coordinates default to 0; they are reported unrounded, as given.
    double x = r.x.value_or(0), y = r.y.value_or(0);
    return Point{x, y, fmt::format(fmt::runtime(at_point), browser_number_text(x), browser_number_text(y))};
}

core::Expected<json> mouse(const ActionContext& ctx, json params) {
    return browser_page_call(ctx.session, "Input.dispatchMouseEvent", std::move(params), ctx.stop);
}

ActionResult with_screenshot(const ActionContext& ctx, const std::string& text) {
    return browser_screenshot_report(ctx.session, "", false, text, ctx.stop);
}

}  // namespace

ActionResult browser_click(const ActionContext& ctx) {
    Point p = TRY(pointer_target(ctx, "Clicked {} at ({}, {}).", "Clicked at ({}, {})."));
    // The move comes before the press so that the page sees the pointer arrive at the point as a
    // real click would.
    TRY(mouse(ctx, {{"type", "mouseMoved"}, {"x", p.x}, {"y", p.y}}));
    // buttons is 1 while the left button is held and 0 after release. clickCount 1 on both makes a
    // single click.
    TRY(mouse(
        ctx,
        {{"type", "mousePressed"}, {"x", p.x}, {"y", p.y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}}));
    TRY(mouse(
        ctx,
        {{"type", "mouseReleased"}, {"x", p.x}, {"y", p.y}, {"button", "left"}, {"buttons", 0}, {"clickCount", 1}}));
    // 1000 ms of quiet waiting by default, longer than other actions, as a click is the likeliest
    // to start a navigation.
    browser_settle(ctx.session, ctx.load_counter, wait_or(ctx, 1000), ctx.stop);
    return with_screenshot(ctx, p.text);
}

ActionResult browser_hover(const ActionContext& ctx) {
    Point p = TRY(pointer_target(ctx, "Hovered over {} at ({}, {}).", "Hovered at ({}, {})."));
    TRY(mouse(ctx, {{"type", "mouseMoved"}, {"x", p.x}, {"y", p.y}}));
    // Hover only moves the pointer, so 300 ms by default.
    browser_settle(ctx.session, ctx.load_counter, wait_or(ctx, 300), ctx.stop);
    return with_screenshot(ctx, p.text);
}

ActionResult browser_type(const ActionContext& ctx) {
    const auto& r = ctx.request;
    std::string text;
    if (!r.selector.empty()) {
        // Focuses the element and puts the caret at the end of any text value, so the inserted
        // text is appended. The script returns null when nothing matches, and true only when focus
        // landed on the element or inside it.
        std::string script =
            fmt::format("(() => {{ const e = document.querySelector({}); if (!e) return null; "
                        "e.scrollIntoView({{block: 'center', behavior: 'instant'}}); e.focus(); "
                        "try {{ if (typeof e.value === 'string' && typeof e.setSelectionRange === 'function') "
                        "e.setSelectionRange(e.value.length, e.value.length); }} catch (_) {{}} "
                        "const a = document.activeElement; return a === e || e.contains(a); }})()",
                        browser_js_string(r.selector));
        auto focused = browser_eval_value(ctx.session, script, ctx.stop);
        if (!focused) return core::fail(fmt::format("The selector {} did not work: {}", r.selector, focused.error()));
        if (focused->is_null()) return core::fail(fmt::format("No element matches the selector {}.", r.selector));
        // A false or non-boolean result means another element kept the focus, and typing would go
        // elsewhere.
        if (!(focused->is_boolean() && focused->get<bool>()))
            return core::fail(fmt::format("{} could not take the keyboard focus.", r.selector));
    }
    if (!r.text.empty()) {
        // insertText sends the whole string as one input rather than key by key.
        TRY(browser_page_call(ctx.session, "Input.insertText", {{"text", r.text}}, ctx.stop));
        size_t n = char_count(r.text);
        text = fmt::format("Typed {} character{}", n, n == 1 ? "" : "s");
        if (!r.selector.empty()) text += fmt::format(" into {}", r.selector);
        // Reads back whatever element has focus after the insert, which may differ from the
        // selector's element. A failed read or a non-string value just leaves the value out.
        auto value =
            browser_eval_value(ctx.session, "document.activeElement && document.activeElement.value", ctx.stop);
        if (value && value->is_string())
            text +=
                fmt::format("; its value is now \"{}\"", browser_cut_text(value->get_ref<const std::string&>(), 200));
        text += ".";
    }
    if (!r.key.empty()) {
        // Keys come after the text, so "type then press Enter" submits what was typed.
        TRY(browser_press_keys(ctx.session, r.key, ctx.stop));
        text += fmt::format(" Pressed {}.", r.key);
    }
    browser_settle(ctx.session, ctx.load_counter, wait_or(ctx, 600), ctx.stop);
    return with_screenshot(ctx, text);
}

ActionResult browser_press(const ActionContext& ctx) {
    TRY(browser_press_keys(ctx.session, ctx.request.key, ctx.stop));
    browser_settle(ctx.session, ctx.load_counter, wait_or(ctx, 600), ctx.stop);
    // Press reports through browser_finish_report rather than with_screenshot.
    return browser_finish_report(ctx.session, fmt::format("Pressed {}.", ctx.request.key), std::nullopt, ctx.stop);
}

ActionResult browser_scroll(const ActionContext& ctx) {
    const auto& r = ctx.request;
    if (!r.selector.empty()) {
        // With a selector, only the lookup's success matters; its box is not used here.
        TRY(browser_element_box(ctx.session, r.selector, ctx.stop));
    } else {
        // With no y, scrolls by one viewport height; x defaults to 0.
        std::string script = fmt::format("window.scrollBy({}, {})", browser_number_text(r.x.value_or(0)),
                                         r.y ? browser_number_text(*r.y) : std::string("innerHeight"));
        TRY(browser_eval_value(ctx.session, script, ctx.stop));
    }
    // Scrolling starts no input action, so only the quiet wait runs, not browser_settle.
    browser_wait_quiet(ctx.session, wait_or(ctx, 400), ctx.stop);
    auto measured = browser_eval_value(
        ctx.session, "[Math.round(scrollY), innerHeight, document.documentElement.scrollHeight]", ctx.stop);
    // Each of the three numbers stays 0 when the measure failed or gave a non-integer.
    int64_t n[3] = {0, 0, 0};
    if (measured && measured->is_array()) {
        for (size_t i = 0; i < 3 && i < measured->size(); ++i)
            if ((*measured)[i].is_number_integer()) n[i] = (*measured)[i].get<int64_t>();
    }
    return with_screenshot(ctx, fmt::format("Scrolled to y={} (viewport {} px, page {} px tall).", n[0], n[1], n[2]));
}

ActionResult browser_select(const ActionContext& ctx) {
    const auto& r = ctx.request;
    // Trimmed so that surrounding spaces in the request do not defeat the match.
    std::string want(core::trim(r.text));
    // Matching order: exact value, then exact trimmed text, then text ignoring case. The value
    // goes through the HTMLSelectElement prototype setter, then bubbling input and change events
    // are dispatched. The result is null (no element), {tag} (not a select), {options} (no match)
    // or {selected}.
    static const char* const SELECT_PROCEDURE =
        "((selector, want) => { const e = document.querySelector(selector); if (!e) return null; "
        "if (e.tagName !== 'SELECT') return { tag: e.tagName.toLowerCase() }; "
        "const options = Array.from(e.options); "
        "const o = options.find(o => o.value === want) || options.find(o => o.text.trim() === want) || "
        "options.find(o => o.text.trim().toLowerCase() === want.toLowerCase()); "
        "if (!o) return { options: options.map(o => o.text.trim() === o.value ? o.text.trim() : o.text.trim() + ' (' + "
        "o.value + ')') }; "
        "e.scrollIntoView({ block: 'center', behavior: 'instant' }); e.focus(); "
        "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(e, o.value); "
        "e.dispatchEvent(new Event('input', { bubbles: true })); e.dispatchEvent(new Event('change', { bubbles: true "
        "})); "
        "return { selected: o.text.trim() }; })";
    std::string script =
        fmt::format("{}({}, {})", SELECT_PROCEDURE, browser_js_string(r.selector), browser_js_string(want));
    auto result = browser_eval_value(ctx.session, script, ctx.stop);
    if (!result) return core::fail(fmt::format("The selector {} did not work: {}", r.selector, result.error()));
    if (result->is_null()) return core::fail(fmt::format("No element matches the selector {}.", r.selector));
    std::string selected;
    if (result->is_object()) {
        if (auto tag = result->find("tag"); tag != result->end() && tag->is_string())
            return core::fail(
                fmt::format("{} is a <{}> element, not a <select>.", r.selector, tag->get<std::string>()));
        // Each option name is its text, with the value in parentheses when the two differ.
        if (auto options = result->find("options"); options != result->end() && options->is_array()) {
            std::vector<std::string> names;
            for (const json& o : *options)
                if (o.is_string()) names.push_back(o.get<std::string>());
            return core::fail(fmt::format("No option of {} matches \"{}\". The options are: {}.", r.selector, want,
                                          fmt::join(names, "; ")));
        }
        // A result of any other shape leaves selected empty and still counts as success.
        if (auto s = result->find("selected"); s != result->end() && s->is_string()) selected = s->get<std::string>();
    }
    browser_settle(ctx.session, ctx.load_counter, wait_or(ctx, 600), ctx.stop);
    return with_screenshot(ctx, fmt::format("selected {}", selected));
}

}  // namespace browser
