/*
 * Turns the object the collector script returns in the page into a text report. The script filters
 * and caps each list inside the page. structure_text formats the non-empty lists into titled
 * sections, and visible_text collapses the page text's runs of blank lines. browser_page_report
 * cuts the structure first and gives the visible text what is left of a shared character budget.
 * Every reader treats a missing or wrongly typed member as empty.
 */
#include "browser/page_report.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "browser/remote_values.h"
#include "core/text.h"

namespace browser {

using nlohmann::json;

// Runs in the page as one expression. An element counts as visible only with a non-zero box and a
// computed visibility other than hidden. clean collapses whitespace runs to one space and cuts to
// n characters, 100 unless given. Links become [text, href] pairs and a disabled button gets "
// (disabled)" appended. Images skip the visibility test: an image is listed only when it finished
// loading with no natural width while having a source, or when it has no alt attribute at all.
const char* const BROWSER_PAGE_SUMMARY_SCRIPT = R"JS((() => {
  const visible = e => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
  };
  const clean = (t, n = 100) => String(t || '').replace(/\s+/g, ' ').trim().slice(0, n);
  const out = { text: document.body ? document.body.innerText : '',
    headings: [], links: [], buttons: [], inputs: [], images: [] };
  const collect = (selector, list, make) => {
    for (const e of document.querySelectorAll(selector)) {
      if (list.length >= 100) break;
      if (visible(e)) list.push(make(e));
    }
  };
  collect('h1,h2,h3,h4,h5,h6', out.headings, e => e.tagName.toLowerCase() + ' ' + clean(e.innerText));
  collect('a[href]', out.links,
    e => [clean(e.innerText || e.getAttribute('aria-label') || e.title, 80), String(e.href).slice(0, 200)]);
  collect('button,[role=button],input[type=submit],input[type=button]', out.buttons,
    e => clean(e.innerText || e.value || e.getAttribute('aria-label') || e.title, 80) +
      (e.disabled ? ' (disabled)' : ''));
  collect('input:not([type=hidden]):not([type=submit]):not([type=button]),textarea,select', out.inputs, e => ({
    tag: e.tagName.toLowerCase(), type: e.type || '', name: e.name || e.id || '', placeholder: e.placeholder || '',
    label: clean(e.labels && e.labels.length ? e.labels[0].innerText : e.getAttribute('aria-label'), 60) }));
  for (const e of document.images) {
    if (out.images.length >= 100) break;
    const broken = e.complete && e.naturalWidth === 0 && !!(e.currentSrc || e.src);
    const noalt = !e.hasAttribute('alt');
    if (broken || noalt) out.images.push({ src: String(e.currentSrc || e.src || '').slice(0, 200), broken, noalt });
  }
  return out;
})())JS";

namespace {

// Gives the member only when it is a non-empty array. An absent, wrongly typed or empty list
// yields null, so its whole section, title included, is left out.
const json* list_member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it != object.end() && it->is_array() && !it->empty() ? &*it : nullptr;
}

// An absent or non-string member, or a summary that is not an object, reads as an empty string.
std::string string_or_empty(const json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Counts code points rather than bytes, because the report's limits are in characters; each
// next_code_point call moves pos past one.
size_t char_count(std::string_view text) {
    size_t pos = 0, n = 0;
    while (pos < text.size()) {
        core::next_code_point(text, pos);
        ++n;
    }
    return n;
}

// Sections come in a fixed order: headings, links, buttons, inputs, images. Each entry is one line
// indented by two spaces. Malformed headings and buttons are skipped, but malformed links, inputs
// and images still give a line.
std::string structure_text(const json& summary) {
    std::vector<std::string> lines;
    if (const json* headings = list_member(summary, "headings")) {
        lines.emplace_back("Headings:");
        for (const json& h : *headings)
            if (h.is_string()) lines.push_back("  " + h.get<std::string>());
    }
    if (const json* links = list_member(summary, "links")) {
        // Only the links title carries a count: the array's length, including any malformed
        // entries.
        lines.push_back(fmt::format("Links ({}):", links->size()));
        for (const json& l : *links) {
            std::string text, url;
            if (l.is_array() && !l.empty() && l[0].is_string()) text = l[0].get<std::string>();
            if (l.is_array() && l.size() > 1 && l[1].is_string()) url = l[1].get<std::string>();
            // The link ["Home", "/start"] gives "  Home -> /start"; an empty or missing text shows
            // as (no text).
            lines.push_back(fmt::format("  {} -> {}", text.empty() ? "(no text)" : text, url));
        }
    }
    if (const json* buttons = list_member(summary, "buttons")) {
        lines.emplace_back("Buttons:");
        for (const json& b : *buttons) {
            if (!b.is_string()) continue;
            const auto& s = b.get_ref<const std::string&>();
            lines.push_back("  " + (s.empty() ? std::string("(no text)") : s));
        }
    }
    if (const json* inputs = list_member(summary, "inputs")) {
        lines.emplace_back("Inputs:");
        for (const json& in : *inputs) {
            std::string tag = string_or_empty(in, "tag");
            // Checked apart from the string read above, so that an empty tag string gives an empty
            // name while an absent or non-string tag falls back to input.
            bool tag_is_string = in.is_object() && in.contains("tag") && in["tag"].is_string();
            std::string line = "  " + (tag_is_string ? tag : std::string("input"));
            // Only non-empty attributes are written, in this order: {tag: "input", type: "email",
            // name: "q"} gives `  input type="email" name="q"`.
            for (const char* name : {"type", "name", "placeholder", "label"}) {
                std::string v = string_or_empty(in, name);
                if (!v.empty()) line += fmt::format(" {}=\"{}\"", name, v);
            }
            lines.push_back(std::move(line));
        }
    }
    if (const json* images = list_member(summary, "images")) {
        lines.emplace_back("Images with problems:");
        for (const json& img : *images) {
            std::vector<std::string_view> problems;
            // True only for a member that is present and the boolean true; the string "true" does
            // not count.
            auto flag = [&](const char* name) {
                return img.is_object() && img.contains(name) && img[name].is_boolean() && img[name].get<bool>();
            };
            if (flag("broken")) problems.push_back("failed to load");
            if (flag("noalt")) problems.push_back("no alt text");
            // An image with both flags gives "  <src> (failed to load, no alt text)".
            lines.push_back(fmt::format("  {} ({})", string_or_empty(img, "src"), fmt::join(problems, ", ")));
        }
    }
    // Lines are joined with no trailing newline, so a summary with no sections gives an empty
    // string, which browser_page_report treats as no structure.
    return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string visible_text(const json& summary) {
    std::string text = string_or_empty(summary, "text");
    std::string out;
    bool previous_blank = false;
    std::string_view rest = text;
    for (;;) {
        // With no newline left, lf is npos and substr takes the whole rest, so the last line is
        // handled before the loop breaks.
        size_t lf = rest.find('\n');
        std::string_view piece = core::trim_end(rest.substr(0, lf));
        bool blank = piece.empty();
        // Keeps at most one blank line in a row: "a\n\n\n  \nb" becomes "a\n\nb", since the
        // whitespace-only line trims to blank as well.
        if (!blank || !previous_blank) {
            out.append(piece);
            out += '\n';
        }
        previous_blank = blank;
        if (lf == std::string_view::npos) break;
        rest = rest.substr(lf + 1);
    }
    // The final trim drops the newline added after the last line and any blank lines at the start
    // or end.
    return std::string(core::trim(out));
}

}  // namespace

std::string browser_page_report(const json& summary) {
    // The structure is cut first so that its length is known before the visible text's share is
    // set.
    std::string structure = browser_cut_text(structure_text(summary), 8000);
    size_t used = char_count(structure);
    // The text gets what 20000 characters leave after the structure, never less than 4000. A
    // 3000-character structure leaves 17000. The comparison keeps the unsigned subtraction from
    // wrapping.
    size_t budget = used > 20000 ? 0 : 20000 - used;
    if (budget < 4000) budget = 4000;
    std::string text = browser_cut_text(visible_text(summary), budget);
    std::string report = fmt::format("Visible text:\n{}", text.empty() ? "(none)" : text);
    // The structure follows only when some section was produced.
    if (!structure.empty()) report += "\n\n" + structure;
    return report;
}

}  // namespace browser
