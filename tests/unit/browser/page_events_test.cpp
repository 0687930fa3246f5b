/*
 * Drives browser::browser_on_cdp_event with hand-built DevTools protocol events for one page
 * session and checks what it records and what it sends. The records checked are console and
 * problem lines, network entries and load state; the sends are the commands queued on the
 * connection's outgoing channel. Each test builds a fresh Page, whose ids decide which session and
 * frame count as the page's own, and feeds it events in order. Results are read back through the
 * browser_take_* calls, whose second call in a row comes back empty, or through frames(), which
 * drains the outgoing queue. Table-driven tests give every case its own Page, so no state carries
 * from one case to the next.
 */
#include <gtest/gtest.h>

#include "browser/page_events.h"

namespace {

using nlohmann::json;
using browser::LogEntry;

// A page session with its ids set, fed events as the reader task would.
struct Page {
    // Every command the handler sends lands here: its outgoing queue is read by frames(), and its
    // pending map is answered by hand in the held-frame test.
    browser::CdpConnection connection;
    // The state under test; each check reads it only through the browser:: functions or its
    // dialogs member.
    browser::PageEvents events;
    Page() {
        // Events carrying session PAGE count as the page's own, and frame MAIN as its main frame;
        // other ids in these tests stand for frames, workers or sessions that are not the page's.
        events.page_session_id = "PAGE";
        events.main_frame_id = "MAIN";
    }
    // The session defaults to the page's; passing std::nullopt or another id models events from
    // the browser session or from an attached target.
    void event(const std::string& method, const json& params, std::optional<std::string> session = "PAGE") {
        browser::browser_on_cdp_event(events, connection, session, method, params);
    }
    // Returns every command sent so far, as serialized frames in send order; senders_gone is
    // called before the pops, and the loop takes frames until pop yields none.
    std::vector<std::string> frames() {
        connection.outgoing->senders_gone();
        std::vector<std::string> out;
        while (auto f = connection.outgoing->pop()) out.push_back(*f);
        return out;
    }
};

// Builds Runtime.consoleAPICalled params with a single string argument, so the recorded message is
// the text itself.
json console_call(const std::string& type, const std::string& text) {
    return {{"type", type}, {"args", json::array({{{"type", "string"}, {"value", text}}})}};
}

// Gives each even index its own text, so no two even lines can fold into one counted entry.
std::string fmt_even(int i) { return "even " + std::to_string(i); }

// Every console word maps to one of five levels: warning and warn give warn, assert joins error,
// verbose joins debug, and any other word, the empty one included, gives log.
TEST(PageEvents, LevelNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"warn", "warn"},    {"warning", "warn"}, {"info", "info"},     {"error", "error"},
        {"assert", "error"}, {"debug", "debug"},  {"verbose", "debug"}, {"log", "log"},
        {"dir", "log"},      {"table", "log"},    {"trace", "log"},     {"", "log"},
    };
    // The word is streamed into the failure message so a failing row names itself.
    for (const auto& [word, level] : cases) EXPECT_EQ(browser::browser_level_name(word), level) << word;
}

TEST(PageEvents, RepeatedLinesCountAndRingsKeepTheNewest) {
    Page page;
    // A thousand identical lines in a row fold into one entry whose count is 1000, rather than
    // filling the ring.
    for (int i = 0; i < 1000; ++i) page.event("Runtime.consoleAPICalled", console_call("log", "same"));
    auto console = browser::browser_take_console(page.events);
    ASSERT_EQ(console.size(), 1u);
    EXPECT_EQ(console[0], (LogEntry{"log", "same", 1000}));

    // Lines alternate between the fixed text odd and a new even text, so no line matches the one
    // before it. If equal lines folded whenever they met, the 150 odd ones would become a single
    // entry and 151 entries would remain. Only lines equal to the one just before fold, so all 300
    // stay separate and the ring keeps the newest 200, ending with i = 299, which is odd.
    for (int i = 0; i < 300; ++i)
        page.event("Runtime.consoleAPICalled", console_call("warn", i % 2 ? "odd" : fmt_even(i)));
    console = browser::browser_take_console(page.events);
    ASSERT_EQ(console.size(), 200u);
    EXPECT_EQ(console.back().message, "odd");
    // Each warn is also a problem, and the problems ring keeps 200 too; taking the console left
    // the problems in place.
    EXPECT_EQ(browser::browser_take_problems(page.events).size(), 200u);
    // A take empties what it returns, so a second take right after finds nothing.
    EXPECT_TRUE(browser::browser_take_console(page.events).empty());
}

// Each case feeds one event to a fresh page and checks the single console entry it should make, if
// any, and whether it also counts as one problem.
TEST(PageEvents, WhatReachesTheConsoleAndTheProblems) {
    struct Case {
        std::string method;
        json params;
        std::optional<LogEntry> console;  // none: nothing recorded
        // Whether the event also yields exactly one problem line.
        bool problem;
    };
    // lineNumber 9 here is shown as :10 in the expected message, so zero-based lines come out
    // one-based.
    const json frames = {{"callFrames", json::array({{{"url", "http://x/app.js"}, {"lineNumber", 9}}})}};
    const std::vector<Case> cases = {
        {"Runtime.consoleAPICalled", console_call("log", "hello"), LogEntry{"log", "hello"}, false},
        {"Runtime.consoleAPICalled", console_call("info", "note"), LogEntry{"info", "note"}, false},
        {"Runtime.consoleAPICalled", console_call("error", "bad"), LogEntry{"error", "bad"}, true},
        {"Runtime.consoleAPICalled", console_call("assert", "no"), LogEntry{"error", "no"}, true},
        {"Runtime.consoleAPICalled",
         {{"type", "warning"},
          {"args", json::array({{{"type", "string"}, {"value", "a"}}, {{"type", "number"}, {"value", 2}}})},
          {"stackTrace", frames}},
         LogEntry{"warn", "a 2 (http://x/app.js:10)"},
         true},
        {"Runtime.consoleAPICalled", json::object(), LogEntry{"log", ""}, false},
        {"Runtime.exceptionThrown",
         {{"exceptionDetails", {{"text", "Uncaught"}, {"url", "app.js"}, {"lineNumber", 9}}}},
         LogEntry{"exception", "Uncaught (app.js:10)"},
         true},
        {"Log.entryAdded",
         {{"entry", {{"source", "network"}, {"level", "error"}, {"text", "x"}}}},
         std::nullopt,
         false},
        {"Log.entryAdded",
         {{"entry", {{"source", "javascript"}, {"level", "verbose"}, {"text", "v"}}}},
         LogEntry{"debug", "v"},
         false},
        {"Log.entryAdded", {{"entry", {{"text", "t"}, {"url", "u.js"}}}}, LogEntry{"info", "t (u.js)"}, false},
        {"Page.javascriptDialogOpening",
         {{"type", "prompt"}, {"message", "Name?"}, {"defaultPrompt", "Ann"}},
         LogEntry{"info", "prompt dialog \"Name?\" was accepted"},
         false},
        {"Some.otherEvent", {{"x", 1}}, std::nullopt, false},
        // No text of the page starts a line of a listing.
        {"Runtime.consoleAPICalled", console_call("log", "a\nerror: b\r\nc\rd"),
         LogEntry{"log", "a\\nerror: b\\r\\nc\\rd"}, false},
        {"Runtime.consoleAPICalled", console_call("error", "a\u2028b\u2029c\u0085d\ve\ff\x1cg\x1dh\x1ei\tj"),
         LogEntry{"error", "a\\u2028b\\u2029c\\u0085d\\u000be\\u000cf\\u001cg\\u001dh\\u001ei\tj"}, true},
        {"Log.entryAdded",
         {{"entry", {{"level", "warning"}, {"text", "x\nfailed: 500 GET http://y/"}}}},
         LogEntry{"warn", "x\\nfailed: 500 GET http://y/"},
         true},
        {"Page.javascriptDialogOpening",
         {{"type", "alert"}, {"message", "hi\nexception: forged"}},
         LogEntry{"info", "alert dialog \"hi\\nexception: forged\" was accepted"},
         false},
    };
    // A fresh page per case keeps one row's entries out of the next row's counts.
    for (const auto& c : cases) {
        Page page;
        page.event(c.method, c.params);
        auto console = browser::browser_take_console(page.events);
        auto problems = browser::browser_take_problems(page.events);
        if (c.console) {
            ASSERT_EQ(console.size(), 1u) << c.method << " " << c.params.dump();
            EXPECT_EQ(console[0], *c.console);
        } else {
            EXPECT_TRUE(console.empty()) << c.params.dump();
        }
        // Problems are checked for every row, including those that record no console entry.
        EXPECT_EQ(problems.size(), c.problem ? 1u : 0u) << c.params.dump();
    }
}

// The two dialogs should be answered at once, each as its own command in event order, before
// anything else is sent.
TEST(PageEvents, DialogsAreAnsweredAtOnceWithTheDefaultText) {
    Page page;
    page.event("Page.javascriptDialogOpening", {{"type", "prompt"}, {"message", "Name?"}, {"defaultPrompt", "Ann"}});
    // With no type the dialog is logged as an alert, and with no defaultPrompt the answer's
    // promptText is empty.
    page.event("Page.javascriptDialogOpening", {{"message", "Sure?"}});
    auto frames = page.frames();
    // The answers carry ids 1 and 2, so these are the first commands on this connection, and both
    // go to the page's session with accept true.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(
        frames[0],
        R"({"id":1,"method":"Page.handleJavaScriptDialog","params":{"accept":true,"promptText":"Ann"},"sessionId":"PAGE"})");
    EXPECT_EQ(
        frames[1],
        R"({"id":2,"method":"Page.handleJavaScriptDialog","params":{"accept":true,"promptText":""},"sessionId":"PAGE"})");
    auto console = browser::browser_take_console(page.events);
    ASSERT_EQ(console.size(), 2u);
    // The second entry is the untyped dialog, logged with the word alert.
    EXPECT_EQ(console[1].message, "alert dialog \"Sure?\" was accepted");
}

// A page that has opened dialogs is frozen once its main frame starts to
// leave it, and thawed and shown again when the next document commits or the
// navigation ends: the commands each sequence of events sends, by method.
TEST(PageEvents, APageWithDialogsIsHeldWhileItIsLeft) {
    const json dialog = {{"type", "alert"}, {"message", "hi"}};
    // Only a differentDocument start of MAIN leaves the page; sameDocument kinds and other frames
    // do not.
    const json start = {{"frameId", "MAIN"}, {"navigationType", "differentDocument"}};
    const json committed = {{"frame", {{"id", "MAIN"}, {"url", "http://next/"}}}};
    // Each sent frame is reduced to its method plus its lifecycle state or window state, so that
    // whole sequences can be compared as short strings.
    const std::string answer = "Page.handleJavaScriptDialog", freeze = "Page.setWebLifecycleState frozen",
                      thaw = "Page.setWebLifecycleState active", hide = "Browser.setWindowBounds minimized",
                      show = "Browser.setWindowBounds normal";
    struct Case {
        const char* name;
        bool window_known;
        std::vector<std::pair<std::string, json>> events;
        std::vector<std::string> sent;
    };
    // In the first case the second start sends nothing more, so the page is hidden and frozen once
    // per leave. Thawing and showing happen once, at the commit, and the stop that follows adds
    // nothing. Without a commit, the stop alone thaws and shows. A commit between the dialog and
    // the leave clears the mark, so that leave holds nothing.
    const std::vector<Case> cases = {
        {"left and committed",
         true,
         {{"Page.javascriptDialogOpening", dialog},
          {"Page.frameStartedNavigating", start},
          {"Page.frameStartedNavigating", start},
          {"Page.frameNavigated", committed},
          {"Page.frameStoppedLoading", {{"frameId", "MAIN"}}}},
         {answer, hide, freeze, thaw, show}},
        {"a navigation that ends without a commit",
         true,
         {{"Page.javascriptDialogOpening", dialog},
          {"Page.frameStartedNavigating", start},
          {"Page.frameStoppedLoading", {{"frameId", "MAIN"}}}},
         {answer, hide, freeze, thaw, show}},
        {"window not known yet: left alone, since it could not be shown again",
         false,
         {{"Page.javascriptDialogOpening", dialog},
          {"Page.frameStartedNavigating", start},
          {"Page.frameNavigated", committed}},
         {answer}},
        {"no dialog since the last commit",
         true,
         {{"Page.javascriptDialogOpening", dialog},
          {"Page.frameNavigated", committed},
          {"Page.frameStartedNavigating", start},
          {"Page.frameNavigated", committed}},
         {answer}},
        {"a navigation within the document",
         true,
         {{"Page.javascriptDialogOpening", dialog},
          {"Page.frameStartedNavigating", {{"frameId", "MAIN"}, {"navigationType", "sameDocument"}}},
          {"Page.frameStartedNavigating", {{"frameId", "MAIN"}, {"navigationType", "historySameDocument"}}}},
         {answer}},
        {"a child frame's navigation",
         true,
         {{"Page.javascriptDialogOpening", dialog},
          {"Page.frameStartedNavigating", {{"frameId", "CHILD"}, {"navigationType", "differentDocument"}}},
          {"Page.frameNavigated", {{"frame", {{"id", "CHILD"}, {"parentId", "MAIN"}, {"url", "x"}}}}}},
         {answer}},
    };
    for (const auto& c : cases) {
        // Names the case in any failure from the checks below.
        SCOPED_TRACE(c.name);
        Page page;
        // Window id 7 marks the window as known; without it the page is never hidden, and never
        // frozen either, as the third case shows.
        if (c.window_known) page.events.dialogs.window_id = 7;
        for (const auto& [method, params] : c.events) page.event(method, params);
        std::vector<std::string> sent;
        for (const auto& frame : page.frames()) {
            json f = json::parse(frame);
            std::string line = f["method"].get<std::string>();
            const json& p = f["params"];
            // Only Page.setWebLifecycleState frames carry a state, and only window frames carry
            // bounds.
            if (p.contains("state")) line += " " + p["state"].get<std::string>();
            if (p.contains("bounds")) {
                line += " " + p["bounds"]["windowState"].get<std::string>();
                // Window commands go to the browser itself: they name the window by id and carry
                // no session, while every other command goes to the page's session.
                EXPECT_EQ(p["windowId"], 7);
                EXPECT_FALSE(f.contains("sessionId"));
            } else {
                EXPECT_EQ(f["sessionId"], "PAGE");
            }
            sent.push_back(line);
        }
        EXPECT_EQ(sent, c.sent);
    }
}

// A move to another document that the page asks for counts as a load from
// the ask on, until its load starts and stops; an ask that never starts
// keeps the page loading until open or reload forget it.
TEST(PageEvents, ANavigationThePageAsksForIsALoadFromTheAskOn) {
    // A page-asked navigation of the given frame to a fixed URL, with the given disposition.
    auto ask = [](const std::string& frame, const std::string& disposition) {
        return json{
            {"frameId", frame}, {"reason", "anchorClick"}, {"url", "http://127.0.0.1/b"}, {"disposition", disposition}};
    };
    struct Case {
        const char* name;
        json params;
        bool counts;
    };
    // Only a currentTab ask of the main frame counts; other frames, new tabs, downloads and a
    // missing disposition leave the load state alone.
    const Case cases[] = {
        {"the main frame, in its tab", ask("MAIN", "currentTab"), true},
        {"a frame", ask("CHILD", "currentTab"), false},
        {"into a new tab", ask("MAIN", "newTab"), false},
        {"a download", ask("MAIN", "download"), false},
        {"no disposition", {{"frameId", "MAIN"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page page;
        // Marking the page loaded first lets each case show whether the ask undid that mark.
        page.event("Page.loadEventFired", json::object());
        page.event("Page.frameRequestedNavigation", c.params);
        // A counted ask starts a new load at once: the generation goes from 0 to 1 and the page is
        // no longer loaded.
        EXPECT_EQ(browser::browser_load_generation(page.events), c.counts ? 1u : 0u);
        EXPECT_EQ(browser::browser_page_loaded(page.events), !c.counts);
        // The report still shows the page that is there as loaded.
        EXPECT_TRUE(browser::browser_page_state(page.events).loaded);
    }

    Page page;
    page.event("Page.loadEventFired", json::object());
    page.event("Page.frameRequestedNavigation", ask("MAIN", "currentTab"));
    // A load event that arrives after the ask belongs to the document being left, so the page
    // stays not loaded.
    page.event("Page.loadEventFired", json::object());
    EXPECT_FALSE(browser::browser_page_loaded(page.events)) << "the old document's events end no ask";
    // The start of the asked load raises the generation again, from 1 to 2, and the page stays not
    // loaded until the matching stop.
    page.event("Page.frameStartedLoading", {{"frameId", "MAIN"}});
    EXPECT_EQ(browser::browser_load_generation(page.events), 2u);
    EXPECT_FALSE(browser::browser_page_loaded(page.events));
    // A stop of MAIN ends the load even though no new document committed.
    page.event("Page.frameStoppedLoading", {{"frameId", "MAIN"}});  // a reply without a document (204)
    EXPECT_TRUE(browser::browser_page_loaded(page.events));

    page.event("Page.frameRequestedNavigation", ask("MAIN", "currentTab"));
    // Resetting the page drops the pending ask, so marking it loaded afterwards holds.
    browser::browser_reset_page(page.events);
    browser::browser_mark_loaded(page.events);
    EXPECT_TRUE(browser::browser_page_loaded(page.events)) << "open forgets an ask that never started";
}

TEST(PageEvents, EventsOfOtherSessionsChangeNothing) {
    // Both the browser-level session, given as no session, and a session that is neither the page
    // nor an attached frame are tried.
    for (std::optional<std::string> session : {std::optional<std::string>(), std::optional<std::string>("OTHER")}) {
        Page page;
        page.event("Runtime.consoleAPICalled", console_call("error", "x"), session);
        page.event("Page.loadEventFired", json::object(), session);
        page.event("Page.javascriptDialogOpening", {{"message", "m"}}, session);
        page.event("Page.frameRequestedNavigation", {{"frameId", "MAIN"}, {"disposition", "currentTab"}}, session);
        // Nothing is logged, no load counts or ends, and no command is sent, not even a dialog
        // answer.
        EXPECT_TRUE(browser::browser_take_console(page.events).empty());
        EXPECT_EQ(browser::browser_load_generation(page.events), 0u);
        EXPECT_FALSE(browser::browser_page_loaded(page.events));
        EXPECT_TRUE(page.frames().empty());
    }
}

// A frame of another site gets its dialog script before it runs, then goes
// on; a worker only goes on. Of a frame's own events only its dialogs
// count, and once it has gone, not even those.
TEST(PageEvents, FramesOfOtherSitesGetTheirDialogScriptBeforeTheyRun) {
    Page page;
    // Attach params of a target that waits for the debugger before it runs.
    auto attached = [](const std::string& session, const std::string& type) {
        return json{{"sessionId", session}, {"targetInfo", {{"type", type}}}, {"waitingForDebugger", true}};
    };
    // Drains the sent frames, each as its method followed by the session it went to.
    auto methods = [&] {
        std::vector<std::string> out;
        for (const auto& f : page.frames()) {
            json frame = json::parse(f);
            out.push_back(frame["method"].get<std::string>() + " " + frame.value("sessionId", ""));
        }
        return out;
    };
    page.event("Target.attachedToTarget", attached("FRAME", "iframe"));
    page.event("Target.attachedToTarget", attached("WORKER", "worker"));
    // A frame of another site inside that frame.
    page.event("Target.attachedToTarget", attached("INNER", "iframe"), "FRAME");
    // A frame gets five setup commands in order, its dialog binding and script among them, and
    // only then is told to run; a worker is only told to run.
    EXPECT_EQ(methods(), (std::vector<std::string>{
                             "Page.enable FRAME",
                             "Runtime.enable FRAME",
                             "Runtime.addBinding FRAME",
                             "Page.addScriptToEvaluateOnNewDocument FRAME",
                             "Target.setAutoAttach FRAME",
                             "Runtime.runIfWaitingForDebugger FRAME",
                             "Runtime.runIfWaitingForDebugger WORKER",
                             "Page.enable INNER",
                             "Runtime.enable INNER",
                             "Runtime.addBinding INNER",
                             "Page.addScriptToEvaluateOnNewDocument INNER",
                             "Target.setAutoAttach INNER",
                             "Runtime.runIfWaitingForDebugger INNER",
                         }));

    Page other;
    other.event("Target.attachedToTarget", attached("FRAME", "iframe"));
    // A dialog call's payload is the session's key, a space, the dialog word, a space and its
    // text.
    const json dialog = {{"name", browser::kDialogBinding},
                         {"payload", browser::browser_dialog_key(other.events.dialogs, "FRAME") + " confirm ok?"}};
    other.event("Runtime.bindingCalled", dialog, "FRAME");
    // Another binding's call, FRAME's console and FRAME's load event are all ignored here; of
    // FRAME's own events only its dialogs count.
    other.event("Runtime.bindingCalled", {{"name", "elsewise"}, {"payload", "{}"}}, "FRAME");
    other.event("Runtime.consoleAPICalled", console_call("error", "x"), "FRAME");
    other.event("Page.loadEventFired", json::object(), "FRAME");
    // WORKER was never attached to this page, so its call is not logged.
    other.event("Runtime.bindingCalled", dialog, "WORKER");
    // A dialog the frame still opens (a question before it is left) is
    // answered in its own session.
    other.event("Page.javascriptDialogOpening", {{"type", "beforeunload"}, {"message", ""}}, "FRAME");
    // Each dialog is logged once with count 1: the bound confirm, then the beforeunload the frame
    // opened itself.
    EXPECT_EQ(browser::browser_take_console(other.events),
              (std::vector<LogEntry>{{"info", "confirm dialog \"ok?\" was accepted", 1},
                                     {"info", "beforeunload dialog \"\" was accepted", 1}}));
    auto answers = other.frames();
    ASSERT_FALSE(answers.empty());
    // The id is copied from the frame because it depends on how many commands came before; the
    // rest shows that the beforeunload was answered in FRAME's session.
    EXPECT_EQ(json::parse(answers.back()), (json{{"id", json::parse(answers.back())["id"]},
                                                 {"method", "Page.handleJavaScriptDialog"},
                                                 {"params", {{"accept", true}, {"promptText", ""}}},
                                                 {"sessionId", "FRAME"}}));
    // FRAME's load event did not mark the page loaded.
    EXPECT_FALSE(browser::browser_page_loaded(other.events));
    // Once the frame detaches, its dialog calls are no longer logged, even with the right key.
    other.event("Target.detachedFromTarget", {{"sessionId", "FRAME"}}, "PAGE");
    other.event("Runtime.bindingCalled", dialog, "FRAME");
    EXPECT_TRUE(browser::browser_take_console(other.events).empty());
}

// Every session has a key of its own that no page can know: made from a
// secret of each browser, never the same twice.
TEST(PageEvents, EachSessionHasAKeyOfItsOwn) {
    // Two calls to browser_dialog_secret give two different secrets of 64 characters each.
    auto one = browser::browser_dialog_secret(), two = browser::browser_dialog_secret();
    ASSERT_TRUE(one && two);
    EXPECT_NE(*one, *two);
    EXPECT_EQ(one->size(), 64u);
    browser::PageDialogs dialogs, other;
    dialogs.secret = *one;
    other.secret = *two;
    // A key is 32 lowercase hex digits and stays the same for the same secret and session. A
    // different session or a different secret gives a different key.
    const std::string page = browser::browser_dialog_key(dialogs, "PAGE");
    EXPECT_EQ(page.size(), 32u);
    EXPECT_EQ(page, browser::browser_dialog_key(dialogs, "PAGE"));
    EXPECT_NE(page, browser::browser_dialog_key(dialogs, "FRAME"));
    EXPECT_NE(page, browser::browser_dialog_key(other, "PAGE"));
    EXPECT_EQ(page.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Only the calls of the dialogs' own script are logged: with the key of the
// session they come through, a dialog's word and its text, which still
// starts no line.
TEST(PageEvents, OnlyTheDialogsOwnCallsAreLogged) {
    // A call of the dialog binding with the given payload.
    auto call = [](const json& payload) { return json{{"name", browser::kDialogBinding}, {"payload", payload}}; };
    struct Case {
        const char* name;
        std::string session;
        json params;
        std::optional<std::string> logged;
    };
    Page keys;
    // Keys are computed from the same secret that each case's page is given below, so they match
    // what that page expects.
    keys.events.dialogs.secret = "secret";
    const std::string page = browser::browser_dialog_key(keys.events.dialogs, "PAGE");
    const std::string frame = browser::browser_dialog_key(keys.events.dialogs, "FRAME");
    // Accepted calls carry the exact key of the session they arrive through, one space, alert,
    // confirm or prompt, one space, and a text kept as it is, spaces included. The text is then
    // logged escaped. A key of another session, a cut or lengthened key, an unknown word,
    // beforeunload, a word with no space after it, a non-string payload or another binding name
    // logs nothing.
    const std::vector<Case> cases = {
        {"the page's", "PAGE", call(page + " alert hi"), "alert dialog \"hi\" was accepted"},
        {"a prompt's text as it is", "PAGE", call(page + " prompt a  b "), "prompt dialog \"a  b \" was accepted"},
        {"an empty text", "PAGE", call(page + " confirm "), "confirm dialog \"\" was accepted"},
        {"a line feed", "PAGE", call(page + " alert a\nerror: b"), "alert dialog \"a\\nerror: b\" was accepted"},
        {"a frame's", "FRAME", call(frame + " alert x"), "alert dialog \"x\" was accepted"},
        {"a frame's key through the page", "PAGE", call(frame + " alert x"), std::nullopt},
        {"the page's key through a frame", "FRAME", call(page + " alert x"), std::nullopt},
        {"no key", "PAGE", call("alert x"), std::nullopt},
        {"the record of old", "PAGE", call(R"({"type":"alert","message":"x"})"), std::nullopt},
        {"a key cut short", "PAGE", call(page.substr(1) + " alert x"), std::nullopt},
        {"a key run on", "PAGE", call(page + "0 alert x"), std::nullopt},
        {"another word", "PAGE", call(page + " error: x"), std::nullopt},
        {"a question before leaving", "PAGE", call(page + " beforeunload x"), std::nullopt},
        {"no text", "PAGE", call(page + " alert"), std::nullopt},
        {"not a text", "PAGE", call(5), std::nullopt},
        {"another function", "PAGE", {{"name", "elsewise"}, {"payload", page + " alert x"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page p;
        p.events.dialogs.secret = "secret";
        // FRAME is attached on every page so that its key is valid through its own session.
        p.event("Target.attachedToTarget",
                {{"sessionId", "FRAME"}, {"targetInfo", {{"type", "iframe"}}}, {"waitingForDebugger", true}});
        p.event("Runtime.bindingCalled", c.params, c.session);
        const auto console = browser::browser_take_console(p.events);
        if (c.logged) {
            EXPECT_EQ(console, (std::vector<LogEntry>{{"info", *c.logged}}));
        } else {
            // The message is streamed only when the check fails, which is when console has an
            // entry, so front() has one to read.
            EXPECT_TRUE(console.empty()) << console.front().message;
        }
    }
}

// A frame whose document ran before it could have the self-answering
// dialogs, and that shows the browser's own after it had them, kept the
// browser's functions: its scripts are held at once, until it or the page
// has another document.
TEST(PageEvents, AFrameThatKeptTheBrowsersOwnDialogsIsHeld) {
    auto dialog = [](const std::string& type, const std::string& frame) {
        return json{{"type", type}, {"message", "m"}, {"frameId", frame}};
    };
    struct Case {
        const char* name;
        bool waited;   // attached before its document ran
        bool replied;  // its script's install has come back
        json dialog;
        bool held;
    };
    // A frame is held only when four things meet: it ran before it was attached, the install of
    // its script was answered, and it then shows the browser's own alert, confirm or prompt. The
    // dialog may be its own or one from a frame inside it. A beforeunload or a dialog of the main
    // frame holds nothing.
    const std::vector<Case> cases = {
        {"started early, shown after its script", false, true, dialog("alert", "F1"), true},
        {"a confirm", false, true, dialog("confirm", "F1"), true},
        {"a frame inside it", false, true, dialog("prompt", "INNER"), true},
        {"shown before its script came", false, false, dialog("alert", "F1"), false},
        {"attached before it ran", true, true, dialog("alert", "F1"), false},
        {"a question before leaving", false, true, dialog("beforeunload", "F1"), false},
        {"the page's own", false, true, dialog("alert", "MAIN"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page page;
        // The attach carries targetId F1, which matches the frameId of the dialogs below.
        page.event("Target.attachedToTarget", {{"sessionId", "FRAME"},
                                               {"targetInfo", {{"type", "iframe"}, {"targetId", "F1"}}},
                                               {"waitingForDebugger", c.waited}});
        // Every command the attach sent that is still awaiting a reply gets an empty result when
        // the case says the install came back. Lookups in pending are guarded by pending_mutex.
        for (const auto& f : page.frames()) {
            json frame = json::parse(f);
            std::lock_guard lock(page.connection.pending_mutex);
            auto slot = page.connection.pending.find(frame["id"].get<uint64_t>());
            if (slot != page.connection.pending.end() && c.replied) slot->second->send(json::object());
        }
        // What the frame's scripts were told since the last look: held (1)
        // or let go (0).
        auto told = [&] {
            std::string out;
            for (const auto& f : page.frames()) {
                json frame = json::parse(f);
                if (frame["method"] != "Emulation.setScriptExecutionDisabled") continue;
                EXPECT_EQ(frame["sessionId"], "FRAME");
                out += frame["params"]["value"].get<bool>() ? "1" : "0";
            }
            return out;
        };
        // In cases that are not held, nothing is sent at any step.
        const std::string held = c.held ? "1" : "", let_go = c.held ? "0" : "";
        page.event("Page.javascriptDialogOpening", c.dialog);
        EXPECT_EQ(told(), held);
        EXPECT_EQ(browser::browser_take_console(page.events).size(), 1u);
        // A second dialog while already held sends nothing more.
        page.event("Page.javascriptDialogOpening", c.dialog);
        EXPECT_EQ(told(), "") << "held once";
        // A new document in a frame inside F1 does not let F1 go.
        page.event("Page.frameNavigated", {{"frame", {{"id", "INNER"}, {"parentId", "F1"}}}}, "FRAME");
        EXPECT_EQ(told(), "") << "a frame inside it has another document";
        // A new document in F1 itself lets it go, after which a further dialog holds it again.
        page.event("Page.frameNavigated", {{"frame", {{"id", "F1"}, {"parentId", "MAIN"}}}}, "FRAME");
        EXPECT_EQ(told(), let_go) << "it has another document";
        page.event("Page.javascriptDialogOpening", c.dialog);
        EXPECT_EQ(told(), held);
        // A new document in the main frame lets the frame go as well.
        page.event("Page.frameNavigated", {{"frame", {{"id", "MAIN"}, {"url", "http://next/"}}}});
        EXPECT_EQ(told(), let_go) << "the page has another document";
    }
}

TEST(PageEvents, RequestLifecycleWithStatusDurationAndFailures) {
    Page page;
    // A URL of more than 300 characters, to show how problem lines shorten it.
    std::string long_url = "http://127.0.0.1/" + std::string(400, 'a');
    page.event("Network.requestWillBeSent", {{"requestId", "R1"},
                                             {"timestamp", 10.0},
                                             {"type", "Fetch"},
                                             {"request", {{"method", "GET"}, {"url", long_url}}}});
    EXPECT_EQ(browser::browser_in_flight_count(page.events), 1u);
    // Starting a request sets the time of the last network activity.
    EXPECT_TRUE(browser::browser_last_network_activity(page.events).has_value());
    page.event("Network.responseReceived", {{"requestId", "R1"}, {"response", {{"status", 404}}}});
    auto problems = browser::browser_take_problems(page.events);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].level, "failed");
    // The problem line is the status, the method and the URL cut to its first 300 characters,
    // followed by a space and a marker.
    EXPECT_EQ(problems[0].message, "404 GET " + long_url.substr(0, 300) + " \xE2\x80\xA6");
    // The record stays until loading finishes.
    ASSERT_EQ(browser::browser_copy_requests(page.events).size(), 1u);
    // From the start at 10.0 s to 10.2505 s is 250.5 ms, which becomes duration 251 below.
    page.event("Network.loadingFinished", {{"requestId", "R1"}, {"timestamp", 10.2505}});
    EXPECT_EQ(browser::browser_in_flight_count(page.events), 0u);
    EXPECT_TRUE(browser::browser_copy_requests(page.events).empty());

    // A cancelled and a blocked request: network entries, no problem lines.
    for (const auto& [id, extra] : std::vector<std::pair<std::string, json>>{
             {"R2", {{"canceled", true}}}, {"R3", {{"blockedReason", "inspector"}}}, {"R4", json::object()}}) {
        page.event("Network.requestWillBeSent",
                   {{"requestId", id}, {"request", {{"method", "POST"}, {"url", "http://127.0.0.1/" + id}}}});
        json failed = {{"requestId", id}, {"errorText", "net::ERR_ABORTED"}};
        // Merges the case's extra fields into the failure params.
        failed.update(extra);
        page.event("Network.loadingFailed", failed);
    }
    problems = browser::browser_take_problems(page.events);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].message, "POST http://127.0.0.1/R4 net::ERR_ABORTED");

    auto network = browser::browser_take_network(page.events);
    // The entries come in the order the requests ended: R1, then R2, R3 and R4.
    ASSERT_EQ(network.size(), 4u);
    EXPECT_EQ(network[0].status, 404);
    EXPECT_EQ(network[0].duration_ms, 251u);  // 250.5 ms rounds half away from zero
    // The resource type is stored in lower case.
    EXPECT_EQ(network[0].type, "fetch");
    EXPECT_EQ(network[1].error, "net::ERR_ABORTED");
    // R2 was started without a timestamp, so no duration can be computed.
    EXPECT_EQ(network[1].duration_ms, std::nullopt);  // no start time
    EXPECT_EQ(network[3].url, "http://127.0.0.1/R4");
    EXPECT_TRUE(browser::browser_take_network(page.events).empty());
}

TEST(PageEvents, RedirectYieldsAnEntryBeforeTheNewRecord) {
    Page page;
    // With no method or type given, the entry below defaults to GET and other.
    page.event("Network.requestWillBeSent",
               {{"requestId", "R"}, {"timestamp", 1.0}, {"request", {{"url", "http://127.0.0.1/old"}}}});
    // The same request id with a redirectResponse closes the old record and opens a new one.
    page.event("Network.requestWillBeSent", {{"requestId", "R"},
                                             {"timestamp", 1.5},
                                             {"redirectResponse", {{"status", 301}}},
                                             {"request", {{"url", "http://127.0.0.1/new"}}}});
    auto network = browser::browser_take_network(page.events);
    // The redirect yields an entry for the old URL with status 301 and 500 ms, taken from 1.5 s
    // minus 1.0 s.
    ASSERT_EQ(network.size(), 1u);
    EXPECT_EQ(network[0].url, "http://127.0.0.1/old");
    EXPECT_EQ(network[0].status, 301);
    EXPECT_EQ(network[0].duration_ms, 500u);
    EXPECT_EQ(network[0].method, "GET");
    EXPECT_EQ(network[0].type, "other");
    auto requests = browser::browser_copy_requests(page.events);
    // The new URL stays as the one record in flight.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "http://127.0.0.1/new");
}

TEST(PageEvents, MainDocumentStatusErrorAndLoads) {
    Page page;
    // The main document's request is recognized from its requestId matching the loaderId, the
    // frame MAIN and the type Document.
    json doc = {{"requestId", "L1"},
                {"loaderId", "L1"},
                {"frameId", "MAIN"},
                {"type", "Document"},
                {"request", {{"url", "http://127.0.0.1/"}}}};
    page.event("Network.requestWillBeSent", doc);
    page.event("Network.responseReceived", {{"requestId", "L1"}, {"response", {{"status", 404}}}});
    // The status of the main document's response becomes the page's main_status.
    EXPECT_EQ(browser::browser_page_state(page.events).main_status, 404);
    // A sub-frame's document is not the main one.
    json sub = doc;
    // The same request shape in frame CHILD does not count as the main document, so its failure
    // leaves main_error empty.
    sub["requestId"] = sub["loaderId"] = "L2";
    sub["frameId"] = "CHILD";
    page.event("Network.requestWillBeSent", sub);
    page.event("Network.loadingFailed", {{"requestId", "L2"}, {"errorText", "net::ERR_FAILED"}});
    EXPECT_EQ(browser::browser_page_state(page.events).main_error, "");
    page.event("Network.loadingFailed", {{"requestId", "L1"}, {"errorText", "net::ERR_NAME_NOT_RESOLVED"}});
    EXPECT_EQ(browser::browser_page_state(page.events).main_error, "net::ERR_NAME_NOT_RESOLVED");

    // Only a start of MAIN raises the load generation; a child's start leaves it at 0.
    page.event("Page.frameStartedLoading", {{"frameId", "CHILD"}});
    EXPECT_EQ(browser::browser_load_generation(page.events), 0u);
    page.event("Page.loadEventFired", json::object());
    EXPECT_TRUE(browser::browser_page_loaded(page.events));
    page.event("Page.frameStartedLoading", {{"frameId", "MAIN"}});
    EXPECT_EQ(browser::browser_load_generation(page.events), 1u);
    EXPECT_FALSE(browser::browser_page_loaded(page.events));
    // A page restored from the back-forward cache only stops loading.
    page.event("Page.frameStoppedLoading", {{"frameId", "CHILD"}});
    EXPECT_FALSE(browser::browser_page_loaded(page.events));
    page.event("Page.frameStoppedLoading", {{"frameId", "MAIN"}});
    EXPECT_TRUE(browser::browser_page_loaded(page.events));

    // A commit without parentId sets the page URL, a commit with one does not, and an in-document
    // move counts only in MAIN.
    page.event("Page.frameNavigated", {{"frame", {{"url", "http://127.0.0.1/a"}}}});
    page.event("Page.frameNavigated", {{"frame", {{"url", "http://127.0.0.1/child"}, {"parentId", "MAIN"}}}});
    page.event("Page.navigatedWithinDocument", {{"frameId", "CHILD"}, {"url", "http://127.0.0.1/child#x"}});
    EXPECT_EQ(browser::browser_page_state(page.events).url, "http://127.0.0.1/a");
    page.event("Page.navigatedWithinDocument", {{"frameId", "MAIN"}, {"url", "http://127.0.0.1/a#b"}});
    EXPECT_EQ(browser::browser_page_state(page.events).url, "http://127.0.0.1/a#b");

    page.event("Runtime.consoleAPICalled", console_call("error", "e"));
    // Resetting the page clears the main status, the main error and the pending problems, as the
    // report taken afterwards shows.
    browser::browser_reset_page(page.events);
    auto report = browser::browser_take_report_state(page.events);
    EXPECT_EQ(report.state.main_status, std::nullopt);
    EXPECT_EQ(report.state.main_error, "");
    EXPECT_TRUE(report.problems.empty());
}

TEST(PageEvents, BookkeepingIsEmptiedPastItsBounds) {
    Page page;
    // Ids R0 to R500 fill the in-flight set to 501; the start of R501 finds it full, clears it and
    // holds only itself.
    for (int i = 0; i <= 501; ++i) page.event("Network.requestWillBeSent", {{"requestId", "R" + std::to_string(i)}});
    // The 502nd start found 501 ids in flight and began afresh.
    EXPECT_EQ(browser::browser_in_flight_count(page.events), 1u);
    // The records were not cleared with the in-flight set: R0 to R2000 make 2001 records, R2001
    // finds them and clears them, and R2002 brings the count to 2.
    for (int i = 502; i <= 2002; ++i) page.event("Network.requestWillBeSent", {{"requestId", "R" + std::to_string(i)}});
    // The 2002nd record found 2001 and began afresh too.
    EXPECT_EQ(browser::browser_copy_requests(page.events).size(), 2u);
}

}  // namespace
