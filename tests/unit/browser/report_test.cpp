// Report texts: the address line, the problems, the log and request
// listings, and the page report of the text action.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/page_report.h"
#include "browser/report.h"

namespace {

using browser::LogEntry;
using browser::NetworkEntry;
using browser::ReportFacts;
using nlohmann::json;

// The first line is the address, then the error in parentheses (preferred over the status), then
// the quoted title. An empty address becomes about:blank. A status of 0 is left out, and a page
// not yet loaded gets "(still loading)". The action text and a screenshot line follow on their own
// lines.
TEST(Report, AddressLine) {
    struct Case {
        const char* name;
        // The facts are filled in the order address, title, error, status, loaded flag and
        // problems.
        ReportFacts facts;
        const char* action;
        bool shot;
        const char* text;
    };
    // The title is not trimmed (" Title " keeps its spaces), but past 120 characters it is cut to
    // 120 and " …".
    std::string title130(130, 'T');
    // Problems come after a blank line, one "- " item per line of a message, with "(xN)" added
    // when the count is above one.
    const Case cases[] = {
        {"empty address, no title", {"", "", "", std::nullopt, true, {}}, "", false, "about:blank \"\""},
        {"status", {"http://h/a", " Title ", "", 404, true, {}}, "", false, "http://h/a (404) \" Title \""},
        {"error wins",
         {"http://h/a", "T", "net::ERR_FAILED", 200, true, {}},
         "",
         false,
         "http://h/a (net::ERR_FAILED) \"T\""},
        {"status 0",
         {"http://h/a", "T", "", 0, false, {}},
         "Reloaded.",
         true,
         "http://h/a \"T\" (still loading)\nReloaded.\nScreenshot attached (1280x800 px, JPEG)."},
        {"long title", {"u", title130, "", std::nullopt, true, {}}, "", false, ""},
        {"problems",
         {"u", "", "", std::nullopt, true, {{"error", "two\nlines", 1}, {"warn", "w", 3}}},
         "x",
         false,
         "u \"\"\nx\n\nProblems seen:\n- error: two\n- lines\n- warn: w (x3)"},
    };
    // Only the screenshot's width and height appear in the text.
    browser::Screenshot shot{"AAAA", 1280, 800};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = browser::browser_report_text(c.facts, c.action, c.shot ? &shot : nullptr);
        // The long-title expectation is built at run time, so it is checked outside the table.
        if (std::string(c.name) == "long title")
            EXPECT_EQ(text, "u \"" + std::string(120, 'T') + " \u2026\"");
        else
            EXPECT_EQ(text, c.text);
    }
}

// With 31 problems only the last 30 are listed, the first being replaced by a count of one earlier
// entry.
TEST(Report, ThirtyOneProblems) {
    ReportFacts facts{"u", "", "", std::nullopt, true, {}};
    for (int i = 0; i < 31; ++i) facts.problems.push_back({"error", "p" + std::to_string(i), 1});
    std::string text = browser::browser_report_text(facts, "", nullptr);
    EXPECT_NE(text.find("Problems seen:\n- [... 1 earlier entries ...]\n- error: p1\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("- error: p30")) << text;
}

TEST(Report, FormatLog) {
    std::vector<LogEntry> entries = {{"log", std::string(501, 'm'), 1}, {"info", "i", 2}};
    // Messages are cut at 500 characters. The second argument caps the entries kept: with a cap of
    // 1, only the last entry remains and the earlier one is counted.
    EXPECT_EQ(browser::browser_format_log(entries, 5), "log: " + std::string(500, 'm') + " \u2026\ninfo: i (x2)");
    EXPECT_EQ(browser::browser_format_log(entries, 1), "[... 1 earlier entries ...]\ninfo: i (x2)");
    EXPECT_EQ(browser::browser_format_log({}, 5), "");
}

TEST(Report, FormatRequests) {
    struct Case {
        NetworkEntry entry;
        const char* line;
    };
    // The status is shown when present. With an error and no status the line shows "fail", with a
    // duration and no status it shows "-", and with neither it shows "pending". A negative status
    // is printed as is. The duration is shown in ms, and the error comes last.
    const Case cases[] = {
        {{200, 120, "GET", "document", "http://h/", ""}, "GET 200 document http://h/ 120ms"},
        {{std::nullopt, 5, "GET", "fetch", "http://h/x", "net::ERR_FAILED"},
         "GET fail fetch http://h/x 5ms net::ERR_FAILED"},
        {{std::nullopt, 7, "POST", "xhr", "http://h/y", ""}, "POST - xhr http://h/y 7ms"},
        {{std::nullopt, std::nullopt, "GET", "other", "http://h/z", ""}, "GET pending other http://h/z"},
        {{-1, std::nullopt, "GET", "other", "http://h/z", ""}, "GET -1 other http://h/z"},
        {{301, std::nullopt, "GET", "document", "http://h/" + std::string(200, 'a'), ""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.url);
        std::string line = browser::browser_format_requests({c.entry});
        if (*c.line)
            EXPECT_EQ(line, c.line);
        else
            EXPECT_EQ(line, "GET 301 document http://h/" + std::string(191, 'a') + " \u2026");
    }
    std::vector<NetworkEntry> many;
    for (int i = 0; i < 250; ++i) many.push_back({200, 1, "GET", "fetch", "u" + std::to_string(i), ""});
    // From 250 requests the last 200 are kept, so u50 through u249 are listed and 50 are counted
    // as earlier.
    std::string text = browser::browser_format_requests(many);
    EXPECT_TRUE(text.starts_with("[... 50 earlier requests ...]\nGET 200 fetch u50 1ms\n")) << text.substr(0, 100);
    EXPECT_TRUE(text.ends_with("GET 200 fetch u249 1ms"));
    // Those the caller left out count with those the list leaves out.
    EXPECT_TRUE(browser::browser_format_requests(many, 7).starts_with(
        "[... 57 earlier requests ...]\nGET 200 fetch u50 1ms\n"));
    // Even a list that drops nothing shows the marker when the caller left some out.
    EXPECT_EQ(browser::browser_format_requests({many.back()}, 3),
              "[... 3 earlier requests ...]\nGET 200 fetch u249 1ms");
}

TEST(PageReport, Sections) {
    struct Case {
        const char* name;
        const char* summary;
        std::string report;
    };
    // Empty sections are omitted, and a summary that is not an object gives "(none)". Lines are
    // trimmed and runs of blank lines collapse to one. Non-string headings and buttons are
    // skipped, but a link with a non-string target still counts, with an empty target. An input
    // whose tag is not a string is shown as "input".
    const Case cases[] = {
        {"text only", R"({"text":"Hello","headings":[],"links":[],"buttons":[],"inputs":[],"images":[]})",
         "Visible text:\nHello"},
        {"not an object", "null", "Visible text:\n(none)"},
        {"blank lines", R"({"text":"  a  \n\n \n\nb \n"})", "Visible text:\na\n\nb"},
        {"structure",
         R"J({"text":"","headings":["h1 Top",3],"links":[["","http://h/x"],["Go",5]],"buttons":["","OK (disabled)",1],
             "inputs":[{"tag":"input","name":"q","placeholder":"Search"},{"tag":"textarea"},{"tag":3,"type":"text"}],
             "images":[{"src":"b.png","broken":true,"noalt":true},{"src":"c.png","broken":false,"noalt":true}]})J",
         "Visible text:\n(none)\n\nHeadings:\n  h1 Top\nLinks (2):\n  (no text) -> http://h/x\n  Go -> \nButtons:\n"
         "  (no text)\n  OK (disabled)\nInputs:\n  input name=\"q\" placeholder=\"Search\"\n  textarea\n"
         "  input type=\"text\"\nImages with problems:\n  b.png (failed to load, no alt text)\n  c.png (no alt text)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(browser::browser_page_report(json::parse(c.summary)), c.report);
    }
}

TEST(PageReport, Budgets) {
    // A structure text of exactly 8000 characters leaves the visible text
    // 12,000; a cut one (8000 and " …") two fewer.
    json summary = {{"text", std::string(30000, 'v')}, {"headings", {std::string(7988, 'h')}}};
    std::string report = browser::browser_page_report(summary);
    EXPECT_TRUE(report.starts_with("Visible text:\n" + std::string(12000, 'v') + " \u2026\n\nHeadings:\n  hhh"));
    EXPECT_TRUE(report.ends_with("hhh"));

    json links = json::array();
    // Each link line runs to about 286 characters, so 100 of them far exceed 8000 and the
    // structure text is cut, leaving 11998 for the visible text.
    for (int i = 0; i < 100; ++i) links.push_back({std::string(80, 'l'), std::string(200, 'u')});
    summary = {{"text", std::string(30000, 'v')}, {"links", links}};
    report = browser::browser_page_report(summary);
    EXPECT_TRUE(report.starts_with("Visible text:\n" + std::string(11998, 'v') + " \u2026\n\nLinks (100):"));
    EXPECT_TRUE(report.ends_with(" \u2026"));

    // Never less than 4000 for the visible text.
    summary = {{"text", std::string(5000, 'v')}};
    // With no structure, a 5000-character text is kept whole.
    EXPECT_EQ(browser::browser_page_report(summary), "Visible text:\n" + std::string(5000, 'v'));
}

}  // namespace
