// Leaving a page that keeps opening dialogs: every dialog is answered, the
// next page opens, and the call after that finds it whole, whichever way the
// page is left.
#include <string>
#include <vector>

#include "browser_fixture.h"
#include "support/test_browser.h"
#include "support/wait.h"

namespace {

using browser::BrowserAction;
using browser::BrowserRequest;
using browser_actions_test::check;
using browser_actions_test::lit;
using testing_support::fixture_page;

// Dialogs at load, an alert every 5 ms, a page that asks before it is left
// and alerts while it is hidden and unloaded; a link and a form to leave by.
const char* const LEAVE_BY = R"(<p>dialogs</p>
<a id="plain" href="/plain.html" style="position:absolute;left:10px;top:100px">plain link</a>
<form id="f" action="/plain.html" style="position:absolute;left:10px;top:200px">
<input id="q" name="q"><button id="go">go</button></form>)";
const char* const FLOOD_SCRIPT = R"(<script>
alert('at load'); confirm('sure?'); prompt('name?', 'x');
addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = 'stay'; return 'stay'; });
addEventListener('pagehide', () => alert('hidden'));
addEventListener('unload', () => alert('unloaded'));
setInterval(() => alert('again'), 5);
</script>)";
// The same with functions the page kept before any dialog, three per task.
const char* const SAVED_SCRIPT = R"(<script>
const A = window.alert, C = window.confirm, P = window.prompt;
A('at load'); C('sure?'); P('name?', 'x');
setInterval(() => { A('again'); C('again?'); P('again?', 'y'); }, 5);
</script>)";
// The same with the functions of a frame the page made.
const char* const FRAME_SCRIPT = R"(<script>
const frame = document.createElement('iframe');
document.body.append(frame);
const w = frame.contentWindow;
w.alert('at load'); w.confirm('sure?'); w.prompt('name?', 'x');
setInterval(() => { w.alert('again'); w.confirm('again?'); }, 5);
</script>)";
const char* const INNER_SCRIPT = R"(<script>
const A = window.alert;
A('in a frame');
setInterval(() => A('again'), 5);
</script>)";
// Frames whose documents ran before anything of this program could reach
// them, and so keep the browser's own dialogs: a sandboxed frame of its own
// content runs in a process of its own from its first line on; a
// javascript: frame inside it; and, for good measure, one of the page.
const char* const OWN_DIALOG_FRAMES = R"(
<iframe src="javascript:'<script>alert(\'in a javascript: frame\'); setInterval(() => alert(\'again\'), 5)</script>'"></iframe>
<iframe sandbox="allow-scripts allow-modals" srcdoc="<script>alert('in a sandboxed frame'); setInterval(() => alert('again'), 5)</script>"></iframe>
<iframe sandbox="allow-scripts allow-modals" srcdoc="<iframe src=&quot;javascript:'<script>alert(\'in a javascript: frame of a sandboxed frame\'); setInterval(() => alert(\'again\'), 5)</script>'&quot;></iframe>"></iframe>)";
// A sandboxed frame that kept the browser's own functions before anything
// could replace them.
const char* const KEPT_DIALOGS_FRAME =
    R"(<iframe sandbox="allow-scripts allow-modals" srcdoc="<script>const A = alert, C = confirm; A('kept'); C('sure?'); setInterval(() => A('again'), 5)</script>"></iframe>)";
class DialogFlood : public browser_actions_test::SharedBrowser {
protected:
    static void SetUpTestSuite() {
        SharedBrowser::SetUpTestSuite();
        for (const auto& [path, script] :
             {std::pair{"/flood.html", FLOOD_SCRIPT}, std::pair{"/saved.html", SAVED_SCRIPT},
              std::pair{"/frame.html", FRAME_SCRIPT}})
            server().serve_text("GET", path, fixture_page("Flood", std::string(LEAVE_BY) + script), "text/html");
        // A frame of another site, which runs apart from the page.
        server().serve_text("GET", "/inner.html", fixture_page("Inner", INNER_SCRIPT), "text/html");
        const std::string inner = server().url_for_host("localhost", "/inner.html");
        server().serve_text("GET", "/other-site.html",
                            fixture_page("Flood", std::string(LEAVE_BY) + "<iframe src=\"" + inner + "\"></iframe>"),
                            "text/html");
        server().serve_text("GET", "/own-dialog-frames.html",
                            fixture_page("Flood", std::string(LEAVE_BY) + OWN_DIALOG_FRAMES), "text/html");
        server().serve_text("GET", "/kept-dialogs-frame.html",
                            fixture_page("Flood", std::string(LEAVE_BY) + KEPT_DIALOGS_FRAME), "text/html");
        server().serve_text("GET", "/after.html", fixture_page("After", "<p>after</p>"), "text/html");
        server().serve_text("GET", "/plain.html", fixture_page("Plain", "<p>arrived</p>"), "text/html");
    }

    static BrowserRequest eval(const std::string& script) {
        BrowserRequest r = action(BrowserAction::Eval);
        r.script = script;
        return r;
    }
    static BrowserRequest on(BrowserAction code, const std::string& selector, const std::string& text = "",
                             const std::string& key = "") {
        BrowserRequest r = action(code);
        r.selector = selector;
        r.text = text;
        r.key = key;
        return r;
    }

    // Leaves the flooding page at `flood` in every way; each time the next
    // page opens and the call after that finds it whole.
    static void leave_every_way(const std::string& flood);
};

void DialogFlood::leave_every_way(const std::string& flood) {
    const std::string shot = lit("\nScreenshot attached (1280x800 px, JPEG).");
    const std::string any_problems = "(?s:\n\nProblems seen:\n.*)?";
    const std::string any_line = "[^\n]*";
    BrowserRequest click = action(BrowserAction::Click);
    click.x = 10;
    click.y = 10;
    BrowserRequest press_enter = action(BrowserAction::Press);
    press_enter.key = "Enter";
    BrowserRequest still_alive = eval("new Promise(r => setTimeout(() => r(document.visibilityState), 50))");

    struct Case {
        const char* name;
        std::vector<BrowserRequest> before;  // after the flooding page is open
        BrowserRequest leave;
        std::string report;  // the leaving action's, as a pattern
        bool image;
        std::string lands_on;  // the page the next call must find
    };
    const std::vector<Case> cases = {
        {"open",
         {},
         open("/after.html"),
         lit(page_line("/after.html", "After")) + shot + any_problems,
         true,
         "/after.html"},
        // A click first, so that the page may ask before it is left.
        {"open after a click",
         {click},
         open("/after.html"),
         lit(page_line("/after.html", "After")) + shot + any_problems,
         true,
         "/after.html"},
        {"reload",
         {},
         action(BrowserAction::Reload),
         lit(page_line(flood, "Flood")) + lit("\nReloaded.") + shot + any_problems,
         true,
         flood},
        {"click on a link",
         {},
         on(BrowserAction::Click, "#plain"),
         lit(page_line("/plain.html", "Plain")) + lit("\nClicked a \"plain link\" at (") + any_line + shot +
             any_problems,
         true,
         "/plain.html"},
        {"Enter on a focused link",
         {eval("document.getElementById('plain').focus()")},
         press_enter,
         lit(page_line("/plain.html", "Plain")) + lit("\nPressed Enter.") + any_problems,
         false,
         "/plain.html"},
        {"Enter typed into a form's field",
         {},
         on(BrowserAction::Type, "#q", "hi", "Enter"),
         lit(page_line("/plain.html?q=hi", "Plain")) + "\n" + lit("Typed 2 characters into #q") + any_line +
             lit(" Pressed Enter.") + shot + any_problems,
         true,
         "/plain.html?q=hi"},
        {"click on a form's button",
         {},
         on(BrowserAction::Click, "#go"),
         lit(page_line("/plain.html?q=", "Plain")) + lit("\nClicked button \"go\" at (") + any_line + shot +
             any_problems,
         true,
         "/plain.html?q="},
        // A script answers before the page is left: only its own result is
        // known then.
        {"script setting the address",
         {},
         eval("location.href = '/plain.html'"),
         any_line + lit("\nResult:\n\"/plain.html\"") + any_problems,
         false,
         "/plain.html"},
        {"script submitting the form",
         {},
         eval("document.getElementById('f').submit()"),
         any_line + lit("\nResult:\nundefined") + any_problems,
         false,
         "/plain.html?q="},
        {"back",
         {},
         action(BrowserAction::Back),
         lit(page_line("/after.html", "After")) + lit("\nWent back one page.") + any_problems,
         false,
         "/after.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = run(open("/after.html"));
        ASSERT_TRUE(before) << before.error();
        auto opened = run(open(flood));
        ASSERT_TRUE(opened) << opened.error();
        for (const auto& step : c.before) {
            auto done = run(step);
            ASSERT_TRUE(done) << done.error();
        }
        check(run(c.leave), {c.report, false, c.image});
        // A page that was not left would only be waited for.
        if (HasFailure()) return;
        // The next calls find the page it was sent to, shown and with its
        // timers running (a script answers before its page is left).
        const std::string text = c.lands_on.starts_with("/plain") ? "arrived"
                                 : c.lands_on == flood            ? "dialogs"
                                                                  : "after";
        BrowserRequest arrived = on(BrowserAction::Wait, "", text);
        arrived.wait_ms = std::chrono::milliseconds(testing_support::kWaitLimit).count();
        check(run(arrived),
              {any_line + lit("\nFound \"" + text + "\" after ") + "\\d+" + lit(" ms.") + any_problems, false, false});
        auto href = run(eval("location.href"));
        ASSERT_TRUE(href) << href.error();
        EXPECT_NE(href->text.find("Result:\n\"" + server().url(c.lands_on) + "\""), std::string::npos) << href->text;
        auto alive = run(still_alive);
        ASSERT_TRUE(alive) << alive.error();
        EXPECT_NE(alive->text.find("visible"), std::string::npos) << alive->text;
    }
    ASSERT_TRUE(run(open("/after.html")));
}

// Frames that keep the browser's own dialogs: their dialogs are logged, and
// every way of leaving the page works, each time.
TEST_F(DialogFlood, LeavingWorksEachTimeWhileFramesOpenTheBrowsersOwnDialogs) {
    ASSERT_TRUE(run(action(BrowserAction::Console)));  // earlier tests' lines
    ASSERT_TRUE(run(open("/own-dialog-frames.html")));
    auto logged = run(action(BrowserAction::Console));
    ASSERT_TRUE(logged) << logged.error();
    for (const char* frame :
         {"in a javascript: frame", "in a sandboxed frame", "in a javascript: frame of a sandboxed frame"})
        EXPECT_NE(logged->text.find("info: alert dialog \"" + std::string(frame) + "\" was accepted"),
                  std::string::npos)
            << frame << "\n"
            << logged->text;
    EXPECT_NE(logged->text.find("info: alert dialog \"again\" was accepted"), std::string::npos) << logged->text;
    for (int round = 0; round < 10 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        leave_every_way("/own-dialog-frames.html");
    }
}
TEST_F(DialogFlood, LeavingWorksEachTimeWhileAFrameOpensTheBrowsersOwnDialogsThroughFunctionsItKept) {
    ASSERT_TRUE(run(action(BrowserAction::Console)));  // earlier tests' lines
    ASSERT_TRUE(run(open("/kept-dialogs-frame.html")));
    auto logged = run(action(BrowserAction::Console));
    ASSERT_TRUE(logged) << logged.error();
    EXPECT_NE(logged->text.find("info: alert dialog \"kept\" was accepted"), std::string::npos) << logged->text;
    EXPECT_NE(logged->text.find("info: confirm dialog \"sure?\" was accepted"), std::string::npos) << logged->text;
    EXPECT_NE(logged->text.find("info: alert dialog \"again\" was accepted"), std::string::npos) << logged->text;
    for (int round = 0; round < 10 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        leave_every_way("/kept-dialogs-frame.html");
    }
}

TEST_F(DialogFlood, LeavingThePageOpensTheNextAndLeavesItWhole) { leave_every_way("/flood.html"); }
TEST_F(DialogFlood, LeavingWorksWhateverFunctionsThePageKept) { leave_every_way("/saved.html"); }
TEST_F(DialogFlood, LeavingWorksWhenAFrameOpensTheDialogs) { leave_every_way("/frame.html"); }
TEST_F(DialogFlood, LeavingWorksWhenAFrameOfAnotherSiteOpensTheDialogs) {
    ASSERT_TRUE(run(action(BrowserAction::Console)));  // earlier tests' lines
    ASSERT_TRUE(run(open("/other-site.html")));
    // The frame's dialogs are logged as the page's own.
    BrowserRequest console = action(BrowserAction::Console);
    auto logged = run(console);
    ASSERT_TRUE(logged) << logged.error();
    EXPECT_NE(logged->text.find("info: alert dialog \"in a frame\" was accepted"), std::string::npos) << logged->text;
    leave_every_way("/other-site.html");
}

// Once a page has opened a dialog, its dialogs answer themselves: the page
// gets what an accepted dialog gives, and the log reads as for shown ones.
TEST_F(DialogFlood, DialogsThatAnswerThemselvesGiveAndLogWhatShownOnesDo) {
    server().serve_text("GET", "/asks.html", fixture_page("Asks", "<script>alert('hello')</script>"), "text/html");
    ASSERT_TRUE(run(action(BrowserAction::Console)));  // earlier tests' lines
    ASSERT_TRUE(run(open("/asks.html")));
    check(run(eval("[alert('a'), confirm('b'), prompt('c', 'd'), prompt('e'), alert()]")),
          {lit(page_line("/asks.html", "Asks")) + lit("\nResult:\n[\n  null,\n  true,\n  \"d\",\n  \"\",\n  null\n]"),
           false, false});
    check(run(action(BrowserAction::Console)),
          {lit(page_line("/asks.html", "Asks")) + lit("\nConsole since the last check (every level):\n"
                                                      "info: alert dialog \"hello\" was accepted\n"
                                                      "info: alert dialog \"a\" was accepted\n"
                                                      "info: confirm dialog \"b\" was accepted\n"
                                                      "info: prompt dialog \"c\" was accepted\n"
                                                      "info: prompt dialog \"e\" was accepted\n"
                                                      "info: alert dialog \"\" was accepted"),
           false, false});
}

}  // namespace
