// The navigation actions and screenshots against real pages: report texts,
// statuses and errors in the address line, the history, the viewport and
// device emulation, and the sizes of the pictures.
#include <string>

#include "browser_fixture.h"
#include "support/test_browser.h"

namespace {

using browser::BrowserAction;
using browser::BrowserRequest;
using browser_actions_test::check;
using browser_actions_test::Expect;
using browser_actions_test::lit;
using testing_support::fixture_page;

// Every page this suite opens is registered once on the shared server before the first test runs.
// The tests then share one browser and one tab, so history, viewport size and already reported
// problems carry over from one case to the next.
class Navigation : public browser_actions_test::SharedBrowser {
protected:
    // The base setup must run first, since the server these registrations go to belongs to the
    // shared browser it starts.
    static void SetUpTestSuite() {
        SharedBrowser::SetUpTestSuite();
        server().serve_text("GET", "/plain.html", fixture_page("Plain", "<p>Hello there</p>"), "text/html");
        server().serve_text("GET", "/second.html", fixture_page("Second", "<p>Two</p>"), "text/html");
        // An empty title, so the open row shows what the report line looks like for a page without
        // one.
        server().serve_text("GET", "/untitled.html", fixture_page("", "<p>No title</p>"), "text/html");
        // A handler rather than serve_text, because the reply needs status 404 while still
        // carrying a titled page. The report then shows both the title and the status, and lists
        // the failed request among the problems.
        server().handle("GET", "/missing.html", [](const testing_support::HttpRequest&) {
            return testing_support::HttpReply{404, fixture_page("Missing", "<p>gone</p>"), "text/html", {}};
        });
        // One console message at each of three levels. The expected reports list the error and the
        // warning but never the plain log, so only the first two count as problems.
        server().serve_text("GET", "/problems.html",
                            fixture_page("Problems", "<script>console.error('boom'); console.warn('careful'); "
                                                     "console.log('fine')</script>"),
                            "text/html");
        // Its full-page shot is expected at 1280x8000 px, well short of the page's 20000 px
        // height.
        server().serve_text("GET", "/tall.html",
                            fixture_page("Tall", "<div style=\"height:20000px;background:#eef\">top</div>"),
                            "text/html");
        // The 1500 px spacer puts #box below the 800 px viewport, yet its shot still comes out at
        // the box's own 200x100. #gone has display:none and so has no size at all.
        server().serve_text("GET", "/box.html",
                            fixture_page("Box", "<div style=\"height:1500px\"></div><div id=\"box\" "
                                                "style=\"width:200px;height:100px;background:red\">b</div>"
                                                "<div id=\"gone\" style=\"display:none\">x</div>"),
                            "text/html");
    }
};

// The rows run in order on one tab. The first Back needs a history that is still empty. The row
// after the problems page expects those problems not to be listed again. The later Back lands on
// /problems.html because /second.html was opened after it.
TEST_F(Navigation, ReportsOfOpenReloadBackAndScreenshot) {
    // Each successful report in this test ends with this line at the default 1280x800 viewport.
    std::string shot = lit("\nScreenshot attached (1280x800 px, JPEG).");
    struct Case {
        const char* name;
        BrowserRequest request;
        Expect expect;
    };
    // The fragment-only open is spelled out as the address and the quoted title, with no status.
    // Reload runs the page's script again and so lists its problems afresh. The pattern for the
    // second Back leaves both the status and a problems block optional and expects no screenshot
    // line. A host under .invalid fails name resolution, and Close gets its own refusal.
    const Case cases[] = {
        {"back on a fresh tab", action(BrowserAction::Back), {"There is no earlier page in this tab's history.", true}},
        {"open", open("/plain.html"), {lit(page_line("/plain.html", "Plain")) + shot, false, true}},
        {"open within the document",
         open("/plain.html#part"),
         {lit(server().url("/plain.html#part") + " \"Plain\"") + shot, false, true}},
        {"open a page without title",
         open("/untitled.html"),
         {lit(page_line("/untitled.html", "")) + shot, false, true}},
        {"404 in the address line, the failure among the problems",
         open("/missing.html"),
         {lit(page_line("/missing.html", "Missing", 404)) + shot +
              lit("\n\nProblems seen:\n- failed: 404 GET " + server().url("/missing.html")),
          false, true}},
        {"console problems of the page",
         open("/problems.html"),
         {lit(page_line("/problems.html", "Problems")) + shot +
              lit("\n\nProblems seen:\n- error: boom (" + server().url("/problems.html") + ":1)\n- warn: careful (" +
                  server().url("/problems.html") + ":1)"),
          false, true}},
        {"the next report lists only newer problems",
         action(BrowserAction::Screenshot),
         {lit(page_line("/problems.html", "Problems")) + shot, false, true}},
        {"reload",
         action(BrowserAction::Reload),
         {lit(page_line("/problems.html", "Problems") + "\nReloaded.") + shot +
              lit("\n\nProblems seen:\n- error: boom (" + server().url("/problems.html") + ":1)\n- warn: careful (" +
                  server().url("/problems.html") + ":1)"),
          false, true}},
        {"open a second page", open("/second.html"), {lit(page_line("/second.html", "Second")) + shot, false, true}},
        {"back",
         action(BrowserAction::Back),
         {lit(server().url("/problems.html")) + "( \\(200\\))? " + lit("\"Problems\"\nWent back one page.") +
              "(\n\nProblems seen:\n[\\s\\S]*)?",
          false, false}},
        {"a host that does not resolve",
         open("http://nothere.invalid/"),
         {lit("Could not open http://nothere.invalid/: net::ERR_NAME_NOT_RESOLVED."), true}},
        {"close never reaches the actions",
         action(BrowserAction::Close),
         {lit("close is handled before the browser starts."), true}},
    };
    // Because each row depends on the ones before, an early failure can make later rows fail too;
    // the trace names the row that was running.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(run(c.request), c.expect);
    }
}

// The viewport set by one request stays for the next. Width alone keeps the height at 800, and
// height alone then keeps the width of 500 from the row before. The last row restores 1280x800,
// which the tall-page shot at the end relies on for its 1280 width.
TEST_F(Navigation, ScreenshotRegionsAndViewport) {
    ASSERT_TRUE(run(open("/box.html")));
    // An empty selector shoots the viewport; with a selector, full_page makes no difference, as
    // the second row shows.
    auto shot = [](const std::string& selector, bool full_page) {
        BrowserRequest r = action(BrowserAction::Screenshot);
        r.selector = selector;
        r.full_page = full_page;
        return r;
    };
    // A nullopt dimension is left at whatever the previous request set.
    auto sized = [](BrowserRequest r, std::optional<uint32_t> w, std::optional<uint32_t> h) {
        r.width = w;
        r.height = h;
        return r;
    };
    std::string box = page_line("/box.html", "Box");
    struct Case {
        const char* name;
        BrowserRequest request;
        Expect expect;
    };
    const Case cases[] = {
        {"one element", shot("#box", false), {lit(box + "\nScreenshot attached (200x100 px, JPEG)."), false, true}},
        {"selector wins over full page",
         shot("#box", true),
         {lit(box + "\nScreenshot attached (200x100 px, JPEG)."), false, true}},
        {"an element without size",
         shot("#gone", false),
         {lit("The element #gone is not visible (it has no size)."), true}},
        {"no match", shot("#nope", false), {lit("No element matches the selector #nope."), true}},
        {"a selector the page rejects",
         shot("#[", false),
         {lit("The selector #[ did not work: Uncaught SyntaxError: ") + ".*is not a valid selector.*", true}},
        {"width alone keeps the height",
         sized(shot("", false), 500, std::nullopt),
         {lit(box + "\nScreenshot attached (500x800 px, JPEG)."), false, true}},
        {"height alone keeps the width",
         sized(shot("", false), std::nullopt, 600),
         {lit(box + "\nScreenshot attached (500x600 px, JPEG)."), false, true}},
        {"back to a desktop size",
         sized(shot("", false), 1280, 800),
         {lit(box + "\nScreenshot attached (1280x800 px, JPEG)."), false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(run(c.request), c.expect);
    }

    ASSERT_TRUE(run(open("/tall.html")));
    check(run(shot("", true)),
          {lit(page_line("/tall.html", "Tall") + "\nScreenshot attached (1280x8000 px, JPEG)."), false, true});
}

// Widths of 500 and below turn on mobile emulation, giving a Mobile agent and 5 touch points. 501,
// 1280 and no width give the desktop values, and the agent never names HeadlessChrome in any row.
// Since each row follows the previous one on the same tab, the 500 row followed by the 501 row
// shows the switch going both ways.
TEST_F(Navigation, DeviceEmulationFollowsTheWidth) {
    ASSERT_TRUE(run(open("/plain.html")));
    auto probe = [](std::optional<uint32_t> width) {
        BrowserRequest r = action(BrowserAction::Eval);
        r.script = "[navigator.userAgent.includes('Mobile'), navigator.maxTouchPoints, "
                   "navigator.userAgent.includes('HeadlessChrome')]";
        r.width = width;
        return run(r);
    };
    struct Case {
        std::optional<uint32_t> width;
        const char* result;
    };
    const Case cases[] = {
        {std::nullopt, "[\n  false,\n  0,\n  false\n]"}, {500, "[\n  true,\n  5,\n  false\n]"},
        {501, "[\n  false,\n  0,\n  false\n]"},          {400, "[\n  true,\n  5,\n  false\n]"},
        {1280, "[\n  false,\n  0,\n  false\n]"},
    };
    for (const auto& c : cases) {
        // A row without a width is traced as 0.
        SCOPED_TRACE(c.width.value_or(0));
        auto out = probe(c.width);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->text, page_line("/plain.html", "Plain") + "\nResult:\n" + c.result);
    }
    // The mobile agent names the browser's own major version.
    BrowserRequest r = action(BrowserAction::Eval);
    r.script = "navigator.userAgent";
    r.width = 320;
    auto out = run(r);
    ASSERT_TRUE(out) << out.error();
    EXPECT_NE(out->text.find("Chrome/" + session().major_version + ".0.0.0 Mobile Safari/537.36"), std::string::npos)
        << out->text;
}

// A page that moves on to a file it may not load while its open finishes:
// whenever the move lands, the open reports the page that is there. The
// rows spread the move over the open's waits and its screenshot.
TEST_F(Navigation, APageMovingOnWhileOpenFinishesGivesTheReportOfThePageThere) {
    // Sixteen rows, with delays from 0 to 1500 ms in steps of 100. Each page is served at its own
    // path with its delay written into its script.
    for (int delay = 0; delay <= 1500; delay += 100) {
        SCOPED_TRACE(delay);
        const std::string path = "/moves-on-" + std::to_string(delay) + ".html";
        server().serve_text("GET", path,
                            fixture_page("Moves on", "<script>setTimeout(() => location.href = "
                                                     "'file:///etc/hostname', " +
                                                         std::to_string(delay) + ")</script>"),
                            "text/html");
        auto opened = run(open(path));
        ASSERT_TRUE(opened) << opened.error();
        // Only the screenshot line and the attached image are checked; the page text in the report
        // is not compared.
        EXPECT_NE(opened->text.find("\nScreenshot attached ("), std::string::npos) << opened->text;
        EXPECT_TRUE(opened->image.has_value());
    }
}

}  // namespace
