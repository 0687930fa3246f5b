#pragma once
// The text action's description of a page: a collector script gathers the
// visible text, headings, links, buttons, form fields and images with
// problems in the page (filtered and capped there), and browser_page_report
// turns its summary into the report text. Pure; any thread.
#include <string>

#include <nlohmann/json.hpp>

namespace browser {

// The collector script: an arrow function called at once that returns
// {text, headings, links, buttons, inputs, images}, each list at most 100.
extern const char* const BROWSER_PAGE_SUMMARY_SCRIPT;

// "Visible text:\n{}" (or "(none)"), then after a blank line the structure
// sections (cut to 8000 characters). The visible text gets what is left of
// 20,000 characters, but at least 4000. Members that are missing or of
// another type count as empty.
std::string browser_page_report(const nlohmann::json& summary);

}  // namespace browser
