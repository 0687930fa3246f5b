// Leaving a page that keeps opening dialogs: every dialog is answered, the
// next page opens, and the call after that finds it whole.
#include <chrono>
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
using namespace std::chrono_literals;

class DialogFlood : public browser_actions_test::SharedBrowser {
protected:
    static void SetUpTestSuite() {
        SharedBrowser::SetUpTestSuite();
        server().serve_text("GET", "/flood.html",
                            fixture_page("Flood", R"(<p>dialogs</p><script>
addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = 'stay'; return 'stay'; });
setInterval(() => alert('again'), 5);
</script>)"),
                            "text/html");
        server().serve_text("GET", "/after.html", fixture_page("After", "<p>after</p>"), "text/html");
    }
};

TEST_F(DialogFlood, LeavingThePageOpensTheNextAndLeavesItWhole) {
    const std::string shot = lit("\nScreenshot attached (1280x800 px, JPEG).");
    const std::string any_problems = "(?s:\n\nProblems seen:\n.*)?";
    BrowserRequest click = action(BrowserAction::Click);
    click.x = 10;
    click.y = 10;
    BrowserRequest still_alive = action(BrowserAction::Eval);
    still_alive.script = "new Promise(r => setTimeout(() => r(document.visibilityState), 50))";

    struct Case {
        const char* name;
        bool gesture;  // a click first, so that the page may ask before it is left
        BrowserRequest leave;
        Expect expect;
    };
    const Case cases[] = {
        {"open", false, open("/after.html"), {lit(page_line("/after.html", "After")) + shot + any_problems, false, true}},
        {"open after a click", true, open("/after.html"),
         {lit(page_line("/after.html", "After")) + shot + any_problems, false, true}},
        {"reload", false, action(BrowserAction::Reload),
         {lit(page_line("/flood.html", "Flood")) + lit("\nReloaded.") + shot + any_problems, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = run(open("/flood.html"));
        ASSERT_TRUE(opened) << opened.error();
        if (c.gesture) {
            ASSERT_TRUE(run(click));
        }
        auto start = std::chrono::steady_clock::now();
        check(run(c.leave), c.expect);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
        // The next call finds the page shown and its timers running.
        auto alive = run(still_alive);
        ASSERT_TRUE(alive) << alive.error();
        EXPECT_NE(alive->text.find("visible"), std::string::npos) << alive->text;
    }
    ASSERT_TRUE(run(open("/after.html")));
}

}  // namespace
