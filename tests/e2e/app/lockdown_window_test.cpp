// The lock-down script in a real window, driven by real keys and mouse
// buttons on the private desktop.
#include <fmt/format.h>

#include "e2e/app/real_window.h"

namespace {

using testing_support::RealWindow;

constexpr const char* LOCK_PAGE = R"(<!doctype html><html><head><title>lock</title></head>
<body style="margin:0; font: 18px sans-serif">
<input id="field" value="field text" style="position:absolute; left:10px; top:10px; width:300px; height:30px">
<div id="plain" style="position:absolute; left:10px; top:70px; width:500px; height:40px">plain words outside every message body</div>
<div class="msg-body" id="msg" style="position:absolute; left:10px; top:140px; width:500px; height:40px">message words that may be selected</div>
<iframe id="frame" src="/page.html" style="position:absolute; left:10px; top:220px; width:300px; height:80px"></iframe>
<script>
window.seen = [];
document.addEventListener('keydown', function (e) {
  if (/^(Control|Shift|Alt|Meta)/.test(e.code)) return;  // the modifiers' own presses
  seen.push((e.ctrlKey ? 'C' : '') + (e.shiftKey ? 'S' : '') + (e.altKey ? 'A' : '') + '+' + e.code);
});
document.addEventListener('contextmenu', function () { seen.push('menu'); });
document.addEventListener('mouseup', function () { seen.push('up'); });
</script></body></html>)";

class LockdownWindow : public RealWindow {
protected:
    void SetUp() override {
        RealWindow::SetUp();
        if (HasFatalFailure()) return;
        if (s_window_id.empty()) {
            s_app->serve_text("GET", "/lock.html", LOCK_PAGE, "text/html");
            shell::WindowSpec spec;
            spec.label = "lock";
            spec.title = "Lockdown test";
            spec.url = s_app->url("/lock.html");
            spec.scripts.push_back({std::string(app::lockdown_script()), true});
            ASSERT_TRUE(shell::create_window(spec));
            ASSERT_TRUE(s_shell->wait_true("lock", "document.readyState === 'complete' && window.seen"));
            auto found = s_env->find_windows({"--name", "^Lockdown test$"});
            if (!found.empty()) s_window_id = found.back();
            ASSERT_FALSE(s_window_id.empty());
        }
        auto focused = shell::window_is_focused("lock");
        if (!focused || !*focused) {
            auto act = s_env->run({"xdotool", "windowactivate", "--sync", s_window_id}, testing_support::kWaitLimit);
            ASSERT_EQ(act.status, 0) << act.err;
        }
    }

    void xdo(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        auto r = s_env->run(args, testing_support::kWaitLimit);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    core::Json eval(const std::string& script) {
        auto v = s_shell->eval("lock", script);
        EXPECT_TRUE(v) << (v ? "" : v.error());
        return v ? *v : core::Json();
    }
    // Presses each combination followed by F2 as a marker (F2 is allowed
    // and changes nothing in a field): once the last marker reached the page,
    // so did everything before it. Returns what the page saw of each
    // combination.
    std::vector<std::vector<std::string>> press_each(const std::vector<std::string>& combos) {
        eval("window.seen = []");
        std::vector<std::string> args = {"key"};
        for (const auto& c : combos) {
            args.push_back(c);
            args.push_back("F2");
        }
        xdo(args);
        const std::string n = std::to_string(combos.size());
        EXPECT_TRUE(s_shell->wait_true("lock", "seen.filter(function (k) { return k === '+F2'; }).length === " + n));
        auto seen = eval("seen").get<std::vector<std::string>>();
        std::vector<std::vector<std::string>> out(1);
        for (const auto& k : seen) {
            if (k == "+F2")
                out.emplace_back();
            else
                out.back().push_back(k);
        }
        out.resize(combos.size());
        return out;
    }
    std::vector<std::string> press(const std::string& keys) { return press_each({keys})[0]; }

    static inline std::string s_window_id;
};

TEST_F(LockdownWindow, BrowserAndDeveloperKeysNeverReachThePage) {
    struct Case {
        const char* keys;
        const char* seen;  // what the page sees; "" when blocked
    };
    const std::vector<Case> in_body = {
        {"ctrl+shift+c", ""}, {"ctrl+alt+c", ""}, {"ctrl+u", ""},       {"ctrl+p", ""},   {"ctrl+r", ""},
        {"ctrl+g", ""},       {"F5", ""},         {"F12", ""},          {"alt+Left", ""}, {"alt+Home", ""},
        {"ctrl+shift+i", ""}, {"ctrl+a", ""},     {"ctrl+c", "C+KeyC"},
    };
    const std::vector<Case> in_field = {
        {"ctrl+s", ""},
        {"ctrl+o", ""},
        {"F7", ""},
        {"alt+Right", ""},
        {"ctrl+v", "C+KeyV"},
        {"ctrl+z", "C+KeyZ"},
        {"ctrl+x", "C+KeyX"},
        {"ctrl+shift+v", "CS+KeyV"},
        {"shift+Left", "S+ArrowLeft"},
        {"ctrl+a", "C+KeyA"},
        {"x", "+KeyX"},
    };
    for (const auto& [focus, cases] : {std::pair{"body", in_body}, std::pair{"field", in_field}}) {
        eval(std::string(focus) == "field" ? "document.getElementById('field').focus()"
                                           : "document.activeElement && document.activeElement.blur()");
        std::vector<std::string> combos;
        for (const auto& c : cases) combos.push_back(c.keys);
        auto seen = press_each(combos);
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(std::string(cases[i].keys) + " in " + focus);
            if (*cases[i].seen)
                EXPECT_EQ(seen[i], std::vector<std::string>{cases[i].seen});
            else
                EXPECT_TRUE(seen[i].empty()) << seen[i].front();
        }
    }
}

TEST_F(LockdownWindow, SelectAllOnlyInsideFields) {
    eval("document.getElementById('field').value = 'field text'; document.getElementById('field').focus()");
    press("ctrl+a");
    EXPECT_EQ(eval("[document.getElementById('field').selectionStart, document.getElementById('field').selectionEnd]"),
              core::Json::parse("[0, 10]"));
    eval("document.activeElement.blur(); window.getSelection().removeAllRanges()");
    press("ctrl+a");
    EXPECT_EQ(eval("window.getSelection().toString()"), "");
}

TEST_F(LockdownWindow, RightClickOpensNoMenu) {
    for (const char* at : {"80,90", "50,25"}) {  // plain text, then inside the field
        SCOPED_TRACE(at);
        std::string x(at, std::string(at).find(',')), y(std::string(at).substr(x.size() + 1));
        eval("window.seen = []");
        xdo({"mousemove", "--window", s_window_id, x, y, "click", "3"});
        ASSERT_TRUE(s_shell->wait_true("lock", "seen.indexOf('up') >= 0"));
        EXPECT_EQ(eval("seen.indexOf('menu')"), -1);
        // No menu grabbed the keyboard: keys still reach the page.
        EXPECT_EQ(press("ctrl+c"), std::vector<std::string>{"C+KeyC"});
    }
}

TEST_F(LockdownWindow, DragSelectsOnlyFromMessageBodies) {
    struct Case {
        const char* name;
        int y;
        bool selects;
    } cases[] = {{"outside every message body", 90, false}, {"inside a message body", 160, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        eval("document.activeElement && document.activeElement.blur(); window.getSelection().removeAllRanges();"
             " window.seen = []");
        const std::string y = std::to_string(c.y);
        xdo({"mousemove", "--window",  s_window_id, "14",        y,           "mousedown", "1",         "mousemove",
             "--window",  s_window_id, "100",       y,           "mousemove", "--window",  s_window_id, "250",
             y,           "mousemove", "--window",  s_window_id, "400",       y,           "mouseup",   "1"});
        ASSERT_TRUE(s_shell->wait_true("lock", "seen.indexOf('up') >= 0"));
        auto selected = eval("window.getSelection().toString()").get<std::string>();
        EXPECT_EQ(!selected.empty(), c.selects) << selected;
    }
}

TEST_F(LockdownWindow, InstalledOncePerDocumentAndInFrames) {
    EXPECT_EQ(eval("document.querySelectorAll('style').length"), 1);
    eval(std::string(app::lockdown_script()));
    eval(std::string(app::lockdown_script()));
    EXPECT_EQ(eval("document.querySelectorAll('style').length"), 1);
    EXPECT_EQ(eval("window.__queltLocked"), true);
    EXPECT_EQ(eval("document.getElementById('frame').contentWindow.__queltLocked"), true);
    // Still one handler: a blocked key stays blocked, an allowed one is seen once.
    EXPECT_TRUE(press("ctrl+u").empty());
    EXPECT_EQ(press("ctrl+c"), std::vector<std::string>{"C+KeyC"});
}

}  // namespace
