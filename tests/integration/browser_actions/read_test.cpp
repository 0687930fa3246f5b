// The actions that read the page and its logs, against real pages: the page
// report, the assistant's scripts (promises awaited), waits, and the
// console and request logs "since the last check".
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "browser_fixture.h"
#include "support/test_browser.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using browser::BrowserAction;
using browser::BrowserRequest;
using browser_actions_test::check;
using browser_actions_test::Expect;
using browser_actions_test::lit;
using testing_support::fixture_page;

// Each element feeds one part of the text report checked below. Block texts are separated by a
// blank line, while the inline link, button and label texts run together as "Go thereSendMail".
// The link with an empty aria-label shows as "(no text)". The disabled button, the placeholder
// input and the labelled input are listed. Only the image that fails to load is reported, and the
// hidden div never shows. After 300 ms the script adds #late with "Ready now" for the waits.
const char* const READ_BODY =
    "<h1>Top   heading</h1><p>First line</p>\n\n\n<p>Second</p>"
    "<a href=\"/x\">Go there</a><a href=\"/y\" aria-label=\"\" style=\"display:inline-block;width:9px;height:9px\"></a>"
    "<button disabled>Send</button><input name=\"q\" placeholder=\"Search\">"
    "<label for=\"m\">Mail</label><input id=\"m\" type=\"email\">"
    "<img src=\"/nope.png\"><img "
    "src=\"data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7\" alt=\"\">"
    "<div id=\"hidden\" style=\"display:none\">secret</div>"
    "<script>setTimeout(() => { const d = document.createElement('div'); d.id = 'late'; d.textContent = 'Ready now'; "
    "document.body.appendChild(d); }, 300)</script>";

class Read : public browser_actions_test::SharedBrowser {
protected:
    static void SetUpTestSuite() {
        SharedBrowser::SetUpTestSuite();
        server().serve_text("GET", "/read.html", fixture_page("Read", READ_BODY), "text/html");
        // Three identical logs come out as one line marked (x3). The fetch logs only once its
        // reply from /data.json is in, so it is the last console line and the second request in
        // the network report.
        server().serve_text("GET", "/logs.html",
                            fixture_page("Logs",
                                         "<script>for (let i = 0; i < 3; i++) console.log('hello'); "
                                         "console.info('note', 2, {a: 1}); console.warn('careful'); "
                                         "fetch('/data.json').then(r => r.text()).then(t => console.log('got', t));"
                                         "</script>"),
                            "text/html");
        server().serve_text("GET", "/data.json", R"({"n":1})", "application/json");
    }
    static BrowserRequest eval(const std::string& script) {
        BrowserRequest r = action(BrowserAction::Eval);
        r.script = script;
        return r;
    }
    // In the rows, an empty selector or text leaves that part out of the wait; a nullopt limit
    // leaves wait_ms unset.
    static BrowserRequest wait_for(std::string selector, std::string text, std::optional<uint64_t> ms) {
        BrowserRequest r = action(BrowserAction::Wait);
        r.selector = std::move(selector);
        r.text = std::move(text);
        r.wait_ms = ms;
        return r;
    }
};

// The rows run in order, and the waits come first, so #late exists by the time the text report
// lists "Ready now". The first wait is allowed the whole kWaitLimit. The zero-limit rows give up
// at once and attach a screenshot. A 150-character text is quoted as its first 100 characters plus
// " …".
TEST_F(Read, TextEvalAndWait) {
    ASSERT_TRUE(run(open("/read.html")));
    // The page line starts every successful row; wait times vary, so those patterns match them
    // with \d+.
    std::string line = lit(page_line("/read.html", "Read")) + "\n";
    std::string report =
        "Visible text:\nTop heading\n\nFirst line\n\nSecond\n\nGo thereSendMail\nReady now\n\n"
        "Headings:\n  h1 Top heading\nLinks (2):\n  Go there -> " +
        server().url("/x") + "\n  (no text) -> " + server().url("/y") +
        "\nButtons:\n  Send (disabled)\nInputs:\n  input type=\"text\" name=\"q\" "
        "placeholder=\"Search\"\n  input type=\"email\" name=\"m\" label=\"Mail\"\nImages with problems:\n  " +
        server().url("/nope.png") + " (failed to load, no alt text)";
    struct Case {
        const char* name;
        BrowserRequest request;
        Expect expect;
    };
    // Two lets of q in separate evaluations both succeed, so declarations do not clash across
    // runs. A cyclic object fails to serialise. The long result keeps 20000 characters, the
    // opening quote and 19999 x, before " …", with no closing quote.
    const Case cases[] = {
        {"wait for an element that comes",
         wait_for("#late", "", std::chrono::milliseconds(testing_support::kWaitLimit).count()),
         {line + "Found #late after \\d+ ms\\.", false, false}},
        {"wait for a text",
         wait_for("", "Ready now", std::nullopt),
         {line + "Found \"Ready now\" after \\d+ ms\\.", false, false}},
        {"give up at once",
         wait_for("#hidden", "", 0),
         {line + "Still not there after \\d+ ms: #hidden\\." + lit("\nScreenshot attached (1280x800 px, JPEG)."), false,
          true}},
        {"a long text is cut in the description",
         wait_for("", std::string(150, 'q'), 0),
         {line + "Still not there after \\d+ ms: " + lit("\"" + std::string(100, 'q') + " \u2026\".") +
              lit("\nScreenshot attached (1280x800 px, JPEG)."),
          false, true}},
        {"a selector the page rejects",
         wait_for("#[", "", 3000),
         {lit("The selector #[ did not work: Uncaught SyntaxError: ") + ".*is not a valid selector.*", true}},
        {"text", action(BrowserAction::Text), {line + lit(report), false, false}},
        {"an expression", eval("document.title"), {line + lit("Result:\n\"Read\""), false, false}},
        {"a top-level return",
         eval("const t = document.title;\nreturn t + '!'"),
         {line + lit("Result:\n\"Read!\""), false, false}},
        {"a resolved promise",
         eval("new Promise(r => setTimeout(() => r({n: 5}), 50))"),
         {line + lit("Result:\n{\n  \"n\": 5\n}"), false, false}},
        {"a rejected promise",
         eval("Promise.reject(new Error('nope'))"),
         {lit("The script failed: Uncaught Error: nope") + ".*", true}},
        // The page saw the rejection before the evaluation awaited it.
        {"await at top level",
         eval("await Promise.resolve(3)"),
         {line + lit("Result:\n3\n\nProblems seen:\n- exception: Uncaught Error: nope at <anonymous>:1:16"), false,
          false}},
        {"declarations may repeat", eval("let q = 1; q"), {line + lit("Result:\n1"), false, false}},
        {"and again", eval("let q = 2; q"), {line + lit("Result:\n2"), false, false}},
        {"undefined", eval("undefined"), {line + lit("Result:\nundefined"), false, false}},
        {"null", eval("null"), {line + lit("Result:\nnull"), false, false}},
        {"an array", eval("[1, 'a']"), {line + lit("Result:\n[\n  1,\n  \"a\"\n]"), false, false}},
        {"an element by value",
         eval("document.querySelector('h1').tagName"),
         {line + lit("Result:\n\"H1\""), false, false}},
        {"a cyclic object",
         eval("const a = {}; a.a = a; a"),
         {lit("The script failed: Runtime.evaluate failed: Object reference chain is too long"), true}},
        {"a throw", eval("throw new Error('bad')"), {lit("The script failed: Uncaught Error: bad at ") + ".*", true}},
        {"a syntax error",
         eval("1 +"),
         {lit("The script failed: Uncaught SyntaxError: Unexpected end of input") + ".*", true}},
        {"a long result",
         eval("'x'.repeat(20001)"),
         {line + lit("Result:\n\"" + std::string(19999, 'x') + " \u2026"), false, false}},
    };
    // The rows share one tab, so the order of the array is part of what is tested.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(run(c.request), c.expect);
    }
}

// After the first two calls drain what came before, each log is read twice. The first read has the
// /logs.html entries and the second finds none, so a read consumes what it reports.
TEST_F(Read, ConsoleAndNetworkSinceTheLastCheck) {
    ASSERT_TRUE(run(open("/read.html")));
    // What the page logged so far (other tests of this program included).
    ASSERT_TRUE(run(action(BrowserAction::Console)));
    ASSERT_TRUE(run(action(BrowserAction::Network)));
    ASSERT_TRUE(run(open("/logs.html")));
    std::string logs = server().url("/logs.html");
    std::string line = lit(page_line("/logs.html", "Logs")) + "\n";
    struct Case {
        const char* name;
        BrowserAction code;
        Expect expect;
    };
    const Case cases[] = {
        {"console",
         BrowserAction::Console,
         {line + lit("Console since the last check (every level):\nlog: hello (" + logs +
                     ":1) (x3)\ninfo: note 2 {a: 1} (" + logs + ":1)\nwarn: careful (" + logs +
                     ":1)\nlog: got {\"n\":1} (" + logs + ":1)"),
          false, false}},
        {"console again",
         BrowserAction::Console,
         {line + lit("No console messages since the last check."), false, false}},
        {"network",
         BrowserAction::Network,
         {line + lit("Requests since the last check (method, status, type, url, time):\nGET 200 document " + logs) +
              " \\d+ms\n" + lit("GET 200 fetch " + server().url("/data.json")) + " \\d+ms",
          false, false}},
        {"network again", BrowserAction::Network, {line + lit("No requests since the last check."), false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(run(action(c.code)), c.expect);
    }
}

// A 20-minute wait is cut short by a stop 300 ms in. The run fails, and the same session still
// answers the next evaluation.
TEST_F(Read, AStopEndsALongWaitAtOnce) {
    ASSERT_TRUE(run(open("/read.html")));
    // stopper is declared after stop, so the jthread is joined before stop is destroyed.
    std::stop_source stop;
    std::jthread stopper([&stop] {
        // Not a synchronisation: the action must end whenever the stop comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    // 20 * 60 * 1000 ms is 1,200,000 ms, the 20 minutes.
    auto out = run(wait_for("#never", "", 20 * 60 * 1000), stop.get_token());
    // Well before the wait's own 20 minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kWaitLimit);
    EXPECT_FALSE(out);
    // The session goes on serving.
    check(run(eval("1 + 1")), {lit(page_line("/read.html", "Read") + "\nResult:\n2"), false, false});
}

// The fetch to /hang cannot finish until the gate opens, so the network report can be observed
// while a request is still pending.
TEST_F(Read, ARequestThatNeverEnds) {
    // The handler holds its request until the test lets go, at the latest
    // on its way out; the handler (which stays with the shared server) owns
    // its gate.
    auto gate = std::make_shared<testing_support::Gate>();
    // The ScopeExit opens the gate on every way out, including a failed ASSERT, so the handler is
    // released when the test ends.
    testing_support::ScopeExit let_go([gate] { gate->open(); });
    server().handle("GET", "/hang", [gate](const testing_support::HttpRequest&) {
        gate->pass();
        return testing_support::HttpReply{200, "late", "text/plain", {}};
    });
    server().serve_text("GET", "/hanging.html", fixture_page("Hanging", "<script>fetch('/hang')</script>"),
                        "text/html");
    // Opening /read.html and reading both logs clears what earlier tests left, so the later
    // reports hold only /hanging.html.
    ASSERT_TRUE(run(open("/read.html")));
    ASSERT_TRUE(run(action(BrowserAction::Console)));
    ASSERT_TRUE(run(action(BrowserAction::Network)));

    // The quiet wait gives up at its limit; the request is listed as pending
    // by every network report until it ends.
    BrowserRequest r = open("/hanging.html");
    // With the fetch never ending, the open's quiet wait runs to this 700 ms limit, which the
    // elapsed-time check confirms. The open still reports the page with a screenshot.
    r.wait_ms = 700;
    auto start = std::chrono::steady_clock::now();
    check(run(r),
          {lit(page_line("/hanging.html", "Hanging") + "\nScreenshot attached (1280x800 px, JPEG)."), false, true});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
    std::string head = lit(page_line("/hanging.html", "Hanging") +
                           "\nRequests since the last check (method, status, type, url, time):\n");
    std::string doc = lit("GET 200 document " + server().url("/hanging.html")) + " \\d+ms\n";
    std::string pending = lit("GET pending fetch " + server().url("/hang"));
    // The first report has the document and the pending fetch. The second drops the document,
    // which was already reported, but lists the fetch again.
    check(run(action(BrowserAction::Network)), {head + doc + pending, false, false});
    check(run(action(BrowserAction::Network)), {head + pending, false, false});
    gate->open();
    // Once it ends it is listed once more, with its time; until then it
    // shows as pending, or with its status once the headers have come.
    RE2 finished(head + lit("GET 200 fetch " + server().url("/hang")) + " \\d+ms");
    RE2 under_way(head + lit("GET ") + "(pending|200)" + lit(" fetch " + server().url("/hang")));
    bool seen_finished = false;
    const auto until = std::chrono::steady_clock::now() + testing_support::kWaitLimit;
    // Polls until the finished line shows or kWaitLimit passes. Every report before that must show
    // the fetch as pending or with status 200, and without a time.
    while (!seen_finished && std::chrono::steady_clock::now() < until) {
        auto out = run(action(BrowserAction::Network));
        ASSERT_TRUE(out) << out.error();
        seen_finished = RE2::FullMatch(out->text, finished);
        if (!seen_finished) {
            ASSERT_TRUE(RE2::FullMatch(out->text, under_way)) << out->text;
        }
    }
    EXPECT_TRUE(seen_finished);
}

}  // namespace
