// Browser calls: the request, clamps and checks, the card texts, the page
// address check and key combinations.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "browser/check_url.h"
#include "browser/keys.h"
#include "core/json.h"
#include "support/temp_dir.h"
#include "tools/parse.h"

namespace {

using core::OrderedJson;
using testing_support::TempDir;
using browser::BrowserAction;
using browser::BrowserRequest;

// Every call is built as a "browser" call from chat "chat-7", and its folder is the fixture's
// root.
class BrowserParse : public ::testing::Test {
protected:
    // The root is canonical so that later comparisons with file addresses built from resolved
    // paths agree.
    BrowserParse() { folders.root = std::filesystem::canonical(dir.path()).string(); }

    core::Expected<tools::ParsedCall> parse(const OrderedJson& args) {
        // The chat id "chat-7" given here is what session_key falls back to.
        tools::ToolCall call{"id-1", "browser", args, "chat-7", folders.root, "", false};
        return tools::tools_parse_call(call, folders);
    }
    core::Expected<tools::ParsedCall> parse(const char* json) { return parse(OrderedJson::parse(json)); }
    // On a parse failure this records the error and returns a default request, so the test keeps
    // running.
    BrowserRequest request(const char* json) {
        auto r = parse(json);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? std::get<BrowserRequest>(r->request) : BrowserRequest{};
    }
    // Returns "" when the parse unexpectedly succeeds. EXPECT_FALSE has already recorded that
    // failure.
    std::string error(const char* json) {
        auto r = parse(json);
        EXPECT_FALSE(r);
        return r ? "" : r.error();
    }

    // Declared before folders, so the temporary folder exists when the constructor body reads its
    // path.
    TempDir dir;
    workspace::WorkspaceFolders folders;
};

// Action words are trimmed and matched without case. Synonyms such as goto, fill, evaluate,
// requests and refresh map onto the canonical actions.
TEST_F(BrowserParse, ActionWords) {
    struct Case {
        const char* word;
        BrowserAction action;
    };
    const Case cases[] = {{"  GoTo ", BrowserAction::Open},   {"fill", BrowserAction::Type},
                          {"evaluate", BrowserAction::Eval},  {"requests", BrowserAction::Network},
                          {"REFRESH", BrowserAction::Reload}, {"close", BrowserAction::Close}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // The url, text and script are supplied so that every action's own required fields are met
        // and only the word is under test.
        OrderedJson args = {{"action", c.word}, {"url", "example.com"}, {"text", "t"}, {"script", "1"}};
        auto r = parse(args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(std::get<BrowserRequest>(r->request).action, c.action);
    }
    // Every unknown word gets this list of the accepted actions.
    const std::string tail =
        "; use open, screenshot, click, type, press, scroll, eval, text, console, network, hover, select, wait, "
        "reload, back or close.";
    // An unknown word is quoted back with JSON-style escaping, as the third case shows. A missing
    // action shows as empty quotes.
    EXPECT_EQ(error(R"({"action": "Foo"})"), "Unknown browser action \"Foo\"" + tail);
    EXPECT_EQ(error(R"({})"), "Unknown browser action \"\"" + tail);
    EXPECT_EQ(error(R"({"action": "a\"b\\c\n"})"), "Unknown browser action \"a\\\"b\\\\c\\n\"" + tail);
}

TEST_F(BrowserParse, SessionsClampsAndNumbers) {
    // Without a session argument the session is the chat id.
    EXPECT_EQ(request(R"({"action": "text"})").session_key, "chat-7");
    // Its pages load files by the chat's folders.
    folders.extras = {"/extra"};
    // The request carries the chat's folders, extras included, so a page can load files from them.
    EXPECT_EQ(request(R"({"action": "text"})").folders, folders);
    // A blank session name also falls back to the chat id.
    EXPECT_EQ(request(R"({"action": "text", "session": "   "})").session_key, "chat-7");
    std::string long_name(80, 's');
    // The name is trimmed and appended after "#", then cut to 64 characters: the 80 's' here leave
    // 64.
    auto r = request(("{\"action\": \"text\", \"session\": \" " + long_name + "\"}").c_str());
    EXPECT_EQ(r.session_key, "chat-7#" + std::string(64, 's'));

    struct Timeout {
        const char* json;
        uint64_t expected;
    };
    // The timeout is clamped to 5..120: 0 becomes 5 and 200 becomes 120. A digit string is read,
    // while -3 is not a valid number and gets the default of 30.
    for (auto c : {Timeout{"0", 5}, Timeout{"5", 5}, Timeout{"6", 6}, Timeout{"200", 120}, Timeout{"\"45\"", 45},
                   Timeout{"-3", 30}}) {
        SCOPED_TRACE(c.json);
        std::string json = std::string(R"({"action": "text", "timeout": )") + c.json + "}";
        EXPECT_EQ(request(json.c_str()).timeout, c.expected);
    }
    // wait_ms is capped at 30000 for wait and 15000 for open. A small value passes through, and a
    // missing one stays unset.
    EXPECT_EQ(request(R"({"action": "wait", "text": "x", "wait_ms": 60000})").wait_ms, 30000u);
    EXPECT_EQ(request(R"({"action": "open", "url": "a.b", "wait_ms": 60000})").wait_ms, 15000u);
    EXPECT_EQ(request(R"({"action": "text", "wait_ms": 100})").wait_ms, 100u);
    EXPECT_EQ(request(R"({"action": "text"})").wait_ms, std::nullopt);

    struct Pixels {
        const char* json;
        std::optional<uint32_t> width;
        const char* error;
    };
    // Width must be within 100..4000 inclusive, and the string "800" is accepted. -1 is not read
    // as a number at all, so it gives no width and no error.
    for (auto c : {Pixels{"99", {}, "width 99 is out of range; use 100 to 4000 pixels."},
                   Pixels{"4001", {}, "width 4001 is out of range; use 100 to 4000 pixels."}, Pixels{"100", 100, ""},
                   Pixels{"4000", 4000, ""}, Pixels{"\"800\"", 800, ""}, Pixels{"-1", {}, ""}}) {
        SCOPED_TRACE(c.json);
        std::string json = std::string(R"({"action": "screenshot", "width": )") + c.json + "}";
        auto got = parse(json.c_str());
        // An empty error string marks a row that must parse.
        if (*c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(std::get<BrowserRequest>(got->request).width, c.width);
        }
    }
    // Height follows the same range check and message as width.
    EXPECT_EQ(error(R"({"action": "screenshot", "height": 50})"), "height 50 is out of range; use 100 to 4000 pixels.");

    // Coordinates may arrive as decimal strings.
    auto click = request(R"({"action": "click", "x": "12.5", "y": 3})");
    EXPECT_EQ(click.x, 12.5);
    EXPECT_EQ(click.y, 3.0);
}

// Each row lacks one field its action needs. "NaN" is not a number, so that click has no x. The
// key is checked even on a text action, and an unknown modifier is reported before the key.
TEST_F(BrowserParse, ActionChecks) {
    struct Case {
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {R"({"action": "click", "x": "NaN", "y": 3})", "click needs a selector, or both x and y."},
        {R"({"action": "hover", "x": 1})", "hover needs a selector, or both x and y."},
        {R"({"action": "type"})", "type needs text."},
        {R"({"action": "press", "key": "  "})", "press needs key, for example Enter."},
        {R"({"action": "eval", "script": " \n"})", "eval needs script."},
        {R"({"action": "select", "text": "a"})", "select needs the selector of a <select> element."},
        {R"({"action": "select", "selector": "#s", "text": " "})",
         "select needs text: the option's value or visible text."},
        {R"({"action": "wait", "text": "  "})", "wait needs a selector, or text to look for on the page."},
        {R"({"action": "open"})", "url is empty."},
        {R"j({"action": "open", "url": "javascript:alert(1)"})j",
         "Only http, https and file pages can be opened, not javascript: links."},
        {R"({"action": "text", "key": "hyper+a"})",
         "Unknown modifier hyper in key hyper+a; use Alt, Control, Meta or Shift."},
        {R"({"action": "press", "key": "ctrl+foo"})",
         "Unknown key foo; use a single character or Enter, Tab, Escape, Backspace, Delete, ArrowUp, ArrowDown, "
         "ArrowLeft, ArrowRight, Home, End, PageUp, PageDown, Space or F1 to F12."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(error(c.json), c.error);
    }
    // Spaces count as text for type; a key alone is enough.
    EXPECT_TRUE(parse(R"({"action": "type", "text": "  "})"));
    EXPECT_TRUE(parse(R"({"action": "type", "key": " Enter "})"));
    // The key is stored trimmed.
    EXPECT_EQ(request(R"({"action": "press", "key": " ctrl+a "})").key, "ctrl+a");
}

// Each row checks the card a call would show. Only eval counts as Exec and gets a detail in
// javascript. A type card shows its text untrimmed as detail, while select and wait trim theirs.
// full_page is mentioned only when no selector is given.
TEST_F(BrowserParse, CardTexts) {
    struct Case {
        const char* json;
        const char* summary;
        const char* detail;
        const char* lang;
        tools::ToolKind kind;
    };
    using K = tools::ToolKind;
    const Case cases[] = {
        {R"({"action": "open", "url": "HTTPS://Example.COM"})", "browser open https://example.com/", "", "", K::Read},
        {R"({"action": "screenshot", "full_page": true})", "browser screenshot (full page)", "", "", K::Read},
        {R"({"action": "screenshot", "selector": " #a ", "full_page": true})", "browser screenshot #a", "", "",
         K::Read},
        {R"({"action": "click", "x": 100, "y": "12.5"})", "browser click at 100, 12.5", "", "", K::Read},
        {R"({"action": "hover", "selector": "a.b"})", "browser hover a.b", "", "", K::Read},
        {R"({"action": "type", "selector": "#q", "text": " hi "})", "browser type into #q", " hi ", "", K::Read},
        {R"({"action": "eval", "script": "  document.title\n+1 "})", "browser eval document.title \u2026",
         "  document.title\n+1 ", "javascript", K::Exec},
        {R"({"action": "select", "selector": "#s", "text": " red "})", "browser select red in #s", "", "", K::Read},
        {R"({"action": "wait", "text": " Done "})", "browser wait for text \"Done\"", "", "", K::Read},
        {R"({"action": "scroll"})", "browser scroll", "", "", K::Read},
        {R"({"action": "requests"})", "browser network", "", "", K::Read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = parse(c.json);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->view.summary, c.summary);
        EXPECT_EQ(r->view.detail, c.detail);
        EXPECT_EQ(r->view.lang, c.lang);
        EXPECT_EQ(r->view.kind, c.kind);
        // The card's folder is "." because the call runs in the root itself.
        EXPECT_EQ(r->view.cwd, ".");
    }
    // Only the first line of the script is summarised, with " …" after it. A 300-character line is
    // cut to 147 characters before that mark.
    BrowserRequest long_eval;
    long_eval.action = BrowserAction::Eval;
    long_eval.script = std::string(300, 'x');
    EXPECT_EQ(browser::browser_call_summary(long_eval).summary, "browser eval " + std::string(147, 'x') + " \u2026");
}

TEST_F(BrowserParse, FilePagesOutsideTheFoldersAreOutside) {
    dir.write("index.html", "<p>hi</p>");
    TempDir other;
    other.write("secret.txt", "s");
    // The second folder is canonical too, so its addresses match the form the checker produces.
    std::string other_root = std::filesystem::canonical(other.path()).string();
    struct Case {
        std::string url;
        bool outside;
    };
    const Case cases[] = {
        {"index.html", false},
        {"file://" + folders.root + "/index.html", false},
        {folders.root + "/index.html", false},
        {"https://example.com", false},
        {"localhost:3000", false},
        {other_root + "/secret.txt", true},
        {"file://" + other_root + "/secret.txt", true},
        {"FILE:///etc/hostname", true},
        {"file://localhost/etc/hostname", true},
        {"file://otherhost/share/x", true},
        {"/etc", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = parse(OrderedJson{{"action", "open"}, {"url", c.url}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->view.outside, c.outside);
    }
    // Once that folder is the chat's extra folder, its pages are inside.
    folders.extras = {other_root};
    auto r = parse(OrderedJson{{"action", "open"}, {"url", other_root + "/secret.txt"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->view.outside);
}

// ---- browser_check_url ----

TEST(BrowserCheckUrl, Addresses) {
    // This runs without the fixture: it builds its own folder and canonical root.
    TempDir dir;
    std::string root = std::filesystem::canonical(dir.path()).string();
    dir.write("index.html", "x");
    // A file named like a host and path shows that a name existing under the root is opened as a
    // file rather than as a web address.
    dir.write("docs.example.com/page", "x");
    dir.mkdir("site");
    workspace::WorkspaceFolders folders{root, {}};
    struct Case {
        std::string url;
        std::string expected;  // the address, or "!" + the error
    };
    // The checker lowercases the scheme and host, drops default ports, removes dot segments,
    // escapes spaces, expands short IPv4, compresses IPv6 and converts IDN hosts to punycode.
    // about:blank (case kept) and data: pass, and other schemes are refused, named in lowercase.
    // host:port forms get http unchanged, names that exist under the root become file addresses,
    // and anything else gets https.
    const Case cases[] = {
        {"  HTTPS://Example.COM  ", "https://example.com/"},
        {"http://example.com:80/a/./b/../c?q=1 2#f g", "http://example.com/a/c?q=1%202#f%20g"},
        {"https://user:pw@example.com:8443/x", "https://user:pw@example.com:8443/x"},
        {"http://127.1:8080", "http://127.0.0.1:8080/"},
        {"http://[0:0::1]/", "http://[::1]/"},
        {"http:example.com", "http://example.com/"},
        {"https://bücher.example/", "https://xn--bcher-kva.example/"},
        {"about:blank", "about:blank"},
        {"ABOUT:BLANK", "ABOUT:BLANK"},
        {"data:text/html,<b>Hi</b>", "data:text/html,<b>Hi</b>"},
        {"about:config", "!Only http, https and file pages can be opened, not about: links."},
        {"about:", "!Only http, https and file pages can be opened, not about: links."},
        {"javascript:alert(1)", "!Only http, https and file pages can be opened, not javascript: links."},
        {"view-source:https://x.org", "!Only http, https and file pages can be opened, not view-source: links."},
        {"ftp://files.example.com", "!Only http, https and file pages can be opened, not ftp: links."},
        {"chrome://settings", "!Only http, https and file pages can be opened, not chrome: links."},
        {"WS://x", "!Only http, https and file pages can be opened, not ws: links."},
        {"file:///etc/hostname", "file:///etc/hostname"},
        {"file://localhost/etc/x", "file:///etc/x"},
        {"localhost:3000/app", "http://localhost:3000/app"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"0.0.0.0:5173", "http://0.0.0.0:5173"},
        {"[::1]:8080", "http://[::1]:8080"},
        {"example.com/path", "https://example.com/path"},
        {"docs.example.com/page", "file://" + root + "/docs.example.com/page"},
        {"index.html", "file://" + root + "/index.html"},
        {"other.html", "https://other.html"},
        {"site", "https://site"},
        {root + "/site", "file://" + root + "/site"},
        {"/no/such/quelt/file", "!/no/such/quelt/file does not exist."},
        {"C:\\Users\\x", "https://C:\\Users\\x"},
        {"mailto:a@b.c", "https://mailto:a@b.c"},
        {"   ", "!url is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = browser::browser_check_url(c.url, folders);
        // A leading "!" marks a row whose expected text is an error.
        if (c.expected.starts_with("!")) {
            // When this fails, the address that unexpectedly came back is printed.
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error(), c.expected.substr(1));
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.expected);
        }
    }
    // Names that need escaping in a file address.
    dir.write("a b#1.html", "x");
    // A space becomes %20 and "#" becomes %23 in the file address.
    EXPECT_EQ(*browser::browser_check_url("a b#1.html", folders), "file://" + root + "/a%20b%231.html");
    // browser_file_url_path undoes that escaping and drops the query and fragment.
    EXPECT_EQ(browser::browser_file_url_path("file://" + root + "/a%20b%231.html?x#y"), root + "/a b#1.html");
}

// ---- browser_parse_keys ----

TEST(BrowserParseKeys, Combinations) {
    using browser::KeyCombo;
    struct Case {
        const char* text;
        KeyCombo combo;
    };
    // The rows show the modifier bits: Alt is 1, Control 2, Cmd/Meta 4 and Shift 8. Shift
    // upper-cases a letter, and Control or a named key leaves the third value empty. A character
    // outside the table gets an empty second value and 0. "ctrl++" is the plus key with Control,
    // and names such as return, esc, up and spacebar are aliases.
    const Case cases[] = {
        {"Enter", {"Enter", "Enter", "\r", 13, 0}},
        {"return", {"Enter", "Enter", "\r", 13, 0}},
        {"ENTER", {"Enter", "Enter", "\r", 13, 0}},
        {"ctrl+a", {"a", "KeyA", "", 65, 2}},
        {"shift+a", {"A", "KeyA", "A", 65, 8}},
        {"Shift+Tab", {"Tab", "Tab", "", 9, 8}},
        {"space", {" ", "Space", " ", 32, 0}},
        {"spacebar", {" ", "Space", " ", 32, 0}},
        {" ", {" ", "Space", " ", 32, 0}},
        {"F5", {"F5", "F5", "", 116, 0}},
        {"f12", {"F12", "F12", "", 123, 0}},
        {"7", {"7", "Digit7", "7", 55, 0}},
        {"\u00e9", {"\u00e9", "", "\u00e9", 0, 0}},
        {"shift+\u00e9", {"\u00e9", "", "\u00e9", 0, 8}},
        {"ctrl++", {"+", "", "", 0, 2}},
        {"+", {"+", "", "+", 0, 0}},
        {"Cmd+Alt+Shift+Z", {"Z", "KeyZ", "", 90, 1 | 4 | 8}},
        {"up", {"ArrowUp", "ArrowUp", "", 38, 0}},
        {"esc", {"Escape", "Escape", "", 27, 0}},
        {"insert", {"Insert", "Insert", "", 45, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = browser::browser_parse_keys(c.text);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.combo);
    }
    // Builds the unknown-key error, which lists the accepted named keys.
    auto unknown_key = [](const std::string& k) {
        return "Unknown key " + k +
               "; use a single character or Enter, Tab, Escape, Backspace, Delete, ArrowUp, ArrowDown, ArrowLeft, "
               "ArrowRight, Home, End, PageUp, PageDown, Space or F1 to F12.";
    };
    // Only F1 to F12 exist, so f13 and f0 fail, and so does an empty text.
    EXPECT_EQ(browser::browser_parse_keys("f13").error(), unknown_key("f13"));
    EXPECT_EQ(browser::browser_parse_keys("f0").error(), unknown_key("f0"));
    EXPECT_EQ(browser::browser_parse_keys("").error(), unknown_key(""));
    // After a valid modifier, the error names only the key part, in its original case.
    EXPECT_EQ(browser::browser_parse_keys("ctrl+Foo").error(), unknown_key("Foo"));
    // An unknown modifier is reported with the whole text it came from.
    EXPECT_EQ(browser::browser_parse_keys("Hyper+a").error(),
              "Unknown modifier Hyper in key Hyper+a; use Alt, Control, Meta or Shift.");
}

}  // namespace
