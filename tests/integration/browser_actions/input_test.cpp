// The pointer and keyboard actions on real pages: what they report, where
// the mouse lands, what reaches the page, and their failures.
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

// The button's box runs from (100, 50) to (300, 90), so its centre is (200, 70), the point the
// click and hover reports give. The handlers leave what happened in window.clicks, window.hovered,
// window.changed and window.pressed, which the probes read back. #plain cannot take focus, #gone
// has no size, and the third option has no value attribute.
const char* const FORM_BODY =
    "<button id=\"btn\" style=\"position:absolute;left:100px;top:50px;width:200px;height:40px\" "
    "onclick=\"window.clicks=(window.clicks||0)+1\" onmouseover=\"window.hovered=true\">Press me</button>"
    "<input id=\"q\" style=\"position:absolute;left:10px;top:200px\">"
    "<div id=\"plain\" style=\"position:absolute;left:10px;top:300px\">plain text</div>"
    "<div id=\"gone\" style=\"display:none\">x</div>"
    "<select id=\"color\" style=\"position:absolute;left:10px;top:400px\" "
    "onchange=\"window.changed=this.value\"><option value=\"r\">Red</option>"
    "<option value=\"b\"> blue </option><option>Green</option></select>"
    "<a id=\"next\" href=\"/landed.html\" target=\"_blank\" style=\"position:absolute;left:10px;top:500px\">Next</a>"
    "<script>window.pressed=[];document.addEventListener('keydown',e=>pressed.push(e.key+':'+e.ctrlKey))</script>";

// Every test here shares one browser and these three pages; each test opens its page first, and
// then its cases act on that same document in order.
class Input : public browser_actions_test::SharedBrowser {
protected:
    static void SetUpTestSuite() {
        SharedBrowser::SetUpTestSuite();
        server().serve_text("GET", "/form.html", fixture_page("Form", FORM_BODY), "text/html");
        server().serve_text("GET", "/landed.html", fixture_page("Landed", "<p>here</p>"), "text/html");
        server().serve_text("GET", "/long.html",
                            fixture_page("Long", "<style>body{margin:0}</style><div style=\"height:3000px\">top</div>"
                                                 "<div id=\"end\">end</div>"),
                            "text/html");
    }

    // Builds a request for an action with only the fields the action reads filled in; empty
    // strings stand for no selector, text or key.
    static BrowserRequest req(BrowserAction code, std::string selector = "", std::string text = "",
                              std::string key = "") {
        BrowserRequest r = action(code);
        r.selector = std::move(selector);
        r.text = std::move(text);
        r.key = std::move(key);
        r.wait_ms = 0;  // the settle's quiet wait: pages here have nothing in flight
        return r;
    }
    // A pointer request aimed at viewport coordinates rather than at a selector.
    static BrowserRequest at(BrowserAction code, double x, double y) {
        BrowserRequest r = req(code);
        r.x = x;
        r.y = y;
        return r;
    }
    // Runs a script through the Eval action and returns only what follows the report's "Result:\n"
    // header, a JSON value such as "1" or "\"b\"". A failed run comes back as "error: ..." text,
    // so a probe that fails shows up in the mismatch rather than stopping the test.
    static std::string page_value(const std::string& script) {
        BrowserRequest r = action(BrowserAction::Eval);
        r.script = script;
        auto out = run(r);
        if (!out) return "error: " + out.error();
        return out->text.substr(out->text.find("Result:\n") + 8);
    }
};

TEST_F(Input, ClickHoverTypePressSelect) {
    ASSERT_TRUE(run(open("/form.html")));
    // Each successful action opens with the page's address and title line, and most end with the
    // screenshot line; errors have neither.
    std::string form = lit(page_line("/form.html", "Form")) + "\n";
    std::string shot = lit("\nScreenshot attached (1280x800 px, JPEG).");
    struct Case {
        const char* name;
        BrowserRequest request;
        Expect expect;
        const char* probe = nullptr;  // a script whose result must be `seen`
        const char* seen = nullptr;
    };
    // The cases are not independent, since each runs on the page the previous one left.
    // window.clicks goes from 1 to 2, and #q holds "hello", then "hello" plus é, then 250 more
    // x's. The report quotes only 200 characters of that value (5 + 1 + 194) before " …". Keys
    // pressed in earlier cases stay in window.pressed, while typed text adds nothing there, as the
    // "press" probe's three entries show. Select matches the option text " blue " against "  Blue
    // " after trimming and ignoring case.
    const Case cases[] = {
        {"click by selector",
         req(BrowserAction::Click, "#btn"),
         {form + lit("Clicked button \"Press me\" at (200, 70).") + shot, false, true},
         "window.clicks",
         "1"},
        {"click at a point",
         at(BrowserAction::Click, 200.4, 70),
         {form + lit("Clicked at (200.4, 70).") + shot, false, true},
         "window.clicks",
         "2"},
        {"hover by selector",
         req(BrowserAction::Hover, "#btn"),
         {form + lit("Hovered over button \"Press me\" at (200, 70).") + shot, false, true},
         "window.hovered",
         "true"},
        {"hover at a point", at(BrowserAction::Hover, 5, 5), {form + lit("Hovered at (5, 5).") + shot, false, true}},
        {"type into a field",
         req(BrowserAction::Type, "#q", "hello"),
         {form + lit("Typed 5 characters into #q; its value is now \"hello\".") + shot, false, true}},
        {"one accented letter",
         req(BrowserAction::Type, "#q", "\xc3\xa9"),
         {form + lit("Typed 1 character into #q; its value is now \"hello\xc3\xa9\".") + shot, false, true}},
        {"a long value",
         req(BrowserAction::Type, "#q", std::string(250, 'x')),
         {form +
              lit("Typed 250 characters into #q; its value is now \"hello\xc3\xa9" + std::string(194, 'x') +
                  " \u2026\".") +
              shot,
          false, true}},
        {"type with a key only",
         req(BrowserAction::Type, "#q", "", "ctrl+a"),
         {form + lit(" Pressed ctrl+a.") + shot, false, true},
         "pressed.join(' ')",
         "\"a:true\""},
        {"type text and key",
         req(BrowserAction::Type, "#q", "z", "End"),
         {form + lit("Typed 1 character into #q; its value is now \"hello") + "[^\"]*" +
              lit(" \u2026\". Pressed End.") + shot,
          false, true}},
        {"press",
         req(BrowserAction::Press, "", "", "Enter"),
         {form + lit("Pressed Enter."), false, false},
         "pressed.join(' ')",
         "\"a:true End:false Enter:false\""},
        {"press a bad key",
         req(BrowserAction::Press, "", "", "hyper+a"),
         {lit("Unknown modifier hyper in key hyper+a; use Alt, Control, Meta or Shift."), true}},
        {"type into a div",
         req(BrowserAction::Type, "#plain", "x"),
         {lit("#plain could not take the keyboard focus."), true}},
        {"type with a broken selector",
         req(BrowserAction::Type, "#q[", "x"),
         {lit("The selector #q[ did not work: Uncaught SyntaxError: ") + ".*", true}},
        {"type into nothing",
         req(BrowserAction::Type, "#none", "x"),
         {lit("No element matches the selector #none."), true}},
        {"click a hidden element",
         req(BrowserAction::Click, "#gone"),
         {lit("The element #gone is not visible (it has no size)."), true}},
        {"select by trimmed text, any case",
         req(BrowserAction::Select, "#color", "  Blue "),
         {form + lit("selected blue") + shot, false, true},
         "window.changed",
         "\"b\""},
        {"select by value",
         req(BrowserAction::Select, "#color", "r"),
         {form + lit("selected Red") + shot, false, true},
         "window.changed",
         "\"r\""},
        {"select a field",
         req(BrowserAction::Select, "#q", "x"),
         {lit("#q is a <input> element, not a <select>."), true}},
        {"select nothing that matches",
         req(BrowserAction::Select, "#color", "Purple"),
         {lit("No option of #color matches \"Purple\". The options are: Red (r); blue (b); Green."), true}},
        {"select nowhere",
         req(BrowserAction::Select, "#none", "x"),
         {lit("No element matches the selector #none."), true}},
    };
    // Each case's report is checked first, then its probe, if it has one, reads what reached the
    // page.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(run(c.request), c.expect);
        // Cases without a probe leave both probe and seen as null, so nothing more is asked of the
        // page.
        if (c.probe) {
            EXPECT_EQ(page_value(c.probe), c.seen);
        }
    }
}

// The link carries target="_blank", yet the report comes from the landed page in this same tab.
// Its coordinates are matched loosely because the centre point depends on the rendered size of the
// text.
TEST_F(Input, ClickOnALinkWaitsForTheNewPage) {
    ASSERT_TRUE(run(open("/form.html")));
    // The link names a target; the new-window script keeps it on this page.
    check(run(req(BrowserAction::Click, "#next")),
          {lit(page_line("/landed.html", "Landed") + "\nClicked a \"Next\" at (") + "\\d+, \\d+" +
               lit(").\nScreenshot attached (1280x800 px, JPEG)."),
           false, true});
}

// The page is 3000 px plus one line of text, so its exact height, and with it the lowest y,
// depends on the font; those numbers are matched with \d+.
TEST_F(Input, Scroll) {
    ASSERT_TRUE(run(open("/long.html")));
    std::string page = lit(page_line("/long.html", "Long")) + "\n";
    std::string shot = lit("\nScreenshot attached (1280x800 px, JPEG).");
    // x and y are offsets from the current position, and leaving both out scrolls one viewport
    // down. The cases build on one another: 0 + 300 = 300, 300 - 200 = 100, then 100 + 800 = 900.
    // A selector scrolls to that element instead.
    auto scroll = [](std::optional<double> x, std::optional<double> y, std::string selector = "") {
        BrowserRequest r = req(BrowserAction::Scroll, std::move(selector));
        r.x = x;
        r.y = y;
        return r;
    };
    struct Case {
        const char* name;
        BrowserRequest request;
        Expect expect;
    };
    // The page is 3000 + one line tall; the last y is its height less the viewport.
    const Case cases[] = {
        {"down by y",
         scroll(std::nullopt, 300),
         {page + lit("Scrolled to y=300 (viewport 800 px, page ") + "\\d+" + lit(" px tall).") + shot, false, true}},
        {"up by a negative y",
         scroll(0, -200),
         {page + lit("Scrolled to y=100 (viewport 800 px, page ") + "\\d+" + lit(" px tall).") + shot, false, true}},
        {"a bare scroll moves one viewport",
         scroll(std::nullopt, std::nullopt),
         {page + lit("Scrolled to y=900 (viewport 800 px, page ") + "\\d+" + lit(" px tall).") + shot, false, true}},
        {"to an element",
         scroll(std::nullopt, std::nullopt, "#end"),
         {page + "Scrolled to y=(\\d+) \\(viewport 800 px, page \\d+ px tall\\)\\." + shot, false, true}},
        {"at the bottom it still succeeds",
         scroll(std::nullopt, 5000),
         {page + "Scrolled to y=(\\d+) \\(viewport 800 px, page \\d+ px tall\\)\\." + shot, false, true}},
        {"a missing element",
         scroll(std::nullopt, std::nullopt, "#none"),
         {lit("No element matches the selector #none."), true}},
    };
    // The cases run in order because each expected y depends on where the previous scroll left the
    // page.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(run(c.request), c.expect);
    }
    // At the bottom, a further scroll reports the same y: the page's height
    // less the viewport's.
    auto first = run(scroll(std::nullopt, 5000));
    // Both runs ask for far more than the page has. They must report the same clamped y, so the
    // second one, starting from the bottom, must neither fail nor move.
    auto second = run(scroll(std::nullopt, 5000));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->text, second->text);
    // Checks the clamping against the page itself: at the bottom, the scroll offset plus the
    // viewport height equals the document's full scroll height.
    EXPECT_EQ(page_value("Math.round(scrollY) + innerHeight === document.documentElement.scrollHeight"), "true");
}

}  // namespace
