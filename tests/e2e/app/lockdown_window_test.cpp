// The lock-down script in a real window, driven by real keys and mouse
// buttons on the private desktop.
#include <algorithm>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "e2e/app/real_window.h"
#include "shell/main_thread.h"

namespace {

using testing_support::RealWindow;

// Each non-modifier press is logged in window.seen as the held modifiers' letters, a plus and the
// key code, e.g. ctrl+shift+v as "CS+KeyV" and a bare x as "+KeyX"; context menus log 'menu' and
// mouse releases 'up'. Elements sit at fixed spots so mouse tests can aim at coordinates: the
// field spans y 10 to 40, the plain text 70 to 110, the message body 140 to 180.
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

// Each key press the window itself got (GDK's event, before the web view):
// what xdotool's keys really became on the desktop.
struct Delivered {
    unsigned keyval;
    unsigned mods;  // Ctrl, Shift and Alt held with it
    bool is_modifier;
    guint32 time;  // X server time: a key the page left unhandled comes back to the window with the same
};
// Only these three bits are compared, so state such as Num Lock being on does not stop a press
// from matching combo_mods.
constexpr unsigned MODS = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK;

// note_key runs on the shell's GTK thread while press_each reads on the test thread, so every
// access to g_delivered takes this lock.
std::mutex g_delivered_mutex;
std::vector<Delivered> g_delivered;

// Returning FALSE lets GTK pass the event on to the web view; the hook only observes.
gboolean note_key(GtkWidget*, GdkEventKey* e, gpointer) {
    std::lock_guard lock(g_delivered_mutex);
    g_delivered.push_back({e->keyval, e->state & MODS, e->is_modifier != 0, e->time});
    return FALSE;
}

// The modifiers an xdotool combination such as "ctrl+shift+i" holds.
unsigned combo_mods(const std::string& combo) {
    // Parts other than ctrl, shift and alt add nothing: "ctrl+shift+i" gives Control|Shift and
    // "F5" gives 0.
    unsigned mods = 0;
    std::stringstream parts(combo);
    for (std::string part; std::getline(parts, part, '+');) {
        if (part == "ctrl") mods |= GDK_CONTROL_MASK;
        if (part == "shift") mods |= GDK_SHIFT_MASK;
        if (part == "alt") mods |= GDK_MOD1_MASK;
    }
    return mods;
}

std::string mods_text(unsigned mods) {
    // Each name carries a trailing plus in a fixed order, so the result can prefix a key name,
    // e.g. "ctrl+alt+Left".
    std::string out;
    if (mods & GDK_CONTROL_MASK) out += "ctrl+";
    if (mods & GDK_SHIFT_MASK) out += "shift+";
    if (mods & GDK_MOD1_MASK) out += "alt+";
    return out;
}

// The window is made once per test program and kept across tests; each SetUp only makes sure it
// has focus.
class LockdownWindow : public RealWindow {
protected:
    void SetUp() override {
        RealWindow::SetUp();
        if (HasFatalFailure()) return;
        // Only the first SetUp serves the page, opens the window with the lock-down script, finds
        // its X id and hooks key presses.
        if (s_window_id.empty()) {
            s_app->serve_text("GET", "/lock.html", LOCK_PAGE, "text/html");
            shell::WindowSpec spec;
            spec.label = "lock";
            spec.title = "Lockdown test";
            spec.url = s_app->url("/lock.html");
            spec.scripts.push_back({std::string(app::lockdown_script()), true});
            ASSERT_TRUE(shell::create_window(spec));
            // Waiting on window.seen as well shows the page's own script has run, not just that
            // parsing finished.
            ASSERT_TRUE(s_shell->wait_true("lock", "document.readyState === 'complete' && window.seen"));
            auto found = s_env->find_windows({"--name", "^Lockdown test$"});
            // With several matches, the last one listed is used.
            if (!found.empty()) s_window_id = found.back();
            ASSERT_FALSE(s_window_id.empty());
            // The lambda runs through shell::invoke and .get() waits for its answer; only the
            // first matching toplevel is hooked, so each press is recorded once.
            auto hooked = shell::invoke([] {
                              GList* all = gtk_window_list_toplevels();
                              bool done = false;
                              for (GList* l = all; l; l = l->next) {
                                  const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
                                  if (!done && title && std::string(title) == "Lockdown test") {
                                      g_signal_connect(l->data, "key-press-event", G_CALLBACK(note_key), nullptr);
                                      done = true;
                                  }
                              }
                              g_list_free(all);
                              return done;
                          }).get();
            ASSERT_TRUE(hooked) << "no GTK window titled Lockdown test";
        }
        // An error from window_is_focused is treated like no focus and also leads to activation.
        auto focused = shell::window_is_focused("lock");
        if (!focused || !*focused) {
            auto act = s_env->run({"xdotool", "windowactivate", "--sync", s_window_id}, testing_support::kWaitLimit);
            ASSERT_EQ(act.status, 0) << act.err;
        }
    }

    void xdo(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        // An ASSERT here returns only from xdo; callers check HasFatalFailure afterwards.
        auto r = s_env->run(args, testing_support::kWaitLimit);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    core::Json eval(const std::string& script) {
        // On failure a non-fatal failure is recorded and a null Json returned, so the test can go
        // on.
        auto v = s_shell->eval("lock", script);
        EXPECT_TRUE(v) << (v ? "" : v.error());
        return v ? *v : core::Json();
    }
    // Presses each combination followed by F2 as a marker (F2 is allowed
    // and changes nothing in a field): once the marker reached the page, so
    // did the combination. Returns what the page saw of each combination.
    //
    // The desktop has no key repeat, yet what the window really got
    // decides: a combination whose key arrived more than once or without
    // its modifiers is sent again, after `before_each` has put the page
    // back as the test wants it (a stray key may have typed into a field);
    // one that arrived once and whole counts, whatever the page made of it.
    std::vector<std::vector<std::string>> press_each(const std::vector<std::string>& combos,
                                                     const std::string& before_each = "") {
        constexpr int SENDS = 5;
        std::vector<std::vector<std::string>> out;
        for (const auto& combo : combos) {
            const unsigned want = combo_mods(combo);
            std::vector<std::string> got;
            std::string lost;
            int sends = 0;
            for (; sends < SENDS; ++sends) {
                if (!before_each.empty()) eval(before_each);
                eval("window.seen = []");
                {
                    std::lock_guard lock(g_delivered_mutex);
                    // Cleared before each send so only this send's presses are judged.
                    g_delivered.clear();
                }
                // The combination and F2 go in one xdotool call, in order, so F2 reaching the page
                // implies the combination was already delivered.
                xdo({"key", combo, "F2"});
                if (HasFatalFailure()) {
                    // Resizing keeps out as long as combos, so callers can index every case; those
                    // not reached stay empty.
                    out.resize(combos.size());
                    return out;
                }
                if (!s_shell->wait_true("lock", "seen.indexOf('+F2') >= 0")) {
                    ADD_FAILURE() << combo << ": the F2 after it never reached the page; it saw "
                                  << eval("JSON.stringify(seen)").dump();
                    out.resize(combos.size());
                    return out;
                }
                std::vector<Delivered> delivered;
                {
                    std::lock_guard lock(g_delivered_mutex);
                    delivered = g_delivered;
                }
                // The combination's own key: the presses that are neither a
                // modifier nor the marker.
                auto own = [](const Delivered& d) { return !d.is_modifier && d.keyval != GDK_KEY_F2; };
                auto key = std::find_if(delivered.begin(), delivered.end(), own);
                // A key the page left unhandled comes back to the window with the same time, so
                // distinct times count real presses; ctrl+u delivered and then handed back gives
                // two entries but one time, and counts once.
                std::set<guint32> times;
                for (const auto& d : delivered)
                    if (own(d)) times.insert(d.time);
                const size_t presses = times.size();
                if (key != delivered.end() && key->mods == want && presses == 1) {
                    // Only what the page logged before the marker belongs to this combination.
                    for (const auto& k : eval("seen").get<std::vector<std::string>>()) {
                        if (k == "+F2") break;
                        got.push_back(k);
                    }
                    break;
                }
                // For example "ctrl+c repeated 2 times", or a bare "c" when the modifiers went
                // missing; a keyval with no name shows as "?".
                lost = key == delivered.end()
                           ? "no key of it"
                           : mods_text(key->mods) +
                                 (gdk_keyval_name(key->keyval) ? gdk_keyval_name(key->keyval) : "?") +
                                 (presses > 1 ? " repeated " + std::to_string(presses) + " times" : "");
                fmt::print(stderr, "{} reached the window as {}; sending it again\n", combo, lost);
            }
            // sends reaches SENDS only when no send ever broke out of the loop.
            if (sends == SENDS)
                ADD_FAILURE() << combo << ": in " << SENDS
                              << " sends the window never got it once and whole (last: " << lost << ")";
            out.push_back(got);
        }
        return out;
    }
    std::vector<std::string> press(const std::string& keys, const std::string& before_each = "") {
        // One combination through the same resend logic, returning just its list.
        return press_each({keys}, before_each)[0];
    }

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
        const std::string put_focus = std::string(focus) == "field"
                                          ? "document.getElementById('field').focus()"
                                          : "document.activeElement && document.activeElement.blur()";
        std::vector<std::string> combos;
        for (const auto& c : cases) combos.push_back(c.keys);
        auto seen = press_each(combos, put_focus);
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(std::string(cases[i].keys) + " in " + focus);
            // A non-empty expectation must be the page's only entry; an empty one means the
            // lock-down script kept the key from the page.
            if (*cases[i].seen)
                EXPECT_EQ(seen[i], std::vector<std::string>{cases[i].seen});
            else
                EXPECT_TRUE(seen[i].empty()) << seen[i].front();
        }
    }
}

TEST_F(LockdownWindow, SelectAllOnlyInsideFields) {
    // The field's value "field text" has 10 characters, so a select-all inside it gives the range
    // [0, 10].
    press("ctrl+a",
          "var f = document.getElementById('field'); f.value = 'field text'; f.focus(); f.setSelectionRange(0, 0)");
    EXPECT_EQ(eval("[document.getElementById('field').selectionStart, document.getElementById('field').selectionEnd]"),
              core::Json::parse("[0, 10]"));
    // With nothing focused and no selection, ctrl+a must leave the selection empty.
    press("ctrl+a", "document.activeElement.blur(); window.getSelection().removeAllRanges()");
    EXPECT_EQ(eval("window.getSelection().toString()"), "");
}

TEST_F(LockdownWindow, RightClickOpensNoMenu) {
    for (const char* at : {"80,90", "50,25"}) {  // plain text, then inside the field
        SCOPED_TRACE(at);
        // "80,90" splits into "80" and "90"; 80,90 lands in the plain text and 50,25 inside the
        // field.
        std::string x(at, std::string(at).find(',')), y(std::string(at).substr(x.size() + 1));
        eval("window.seen = []");
        xdo({"mousemove", "--window", s_window_id, x, y, "click", "3"});
        // Waiting for 'up' proves the click was handled before checking that no 'menu' was logged.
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
        // The pointer moves in steps from x 14 to 400 with button 1 held, so the page sees a drag
        // rather than a jump.
        xdo({"mousemove", "--window",  s_window_id, "14",        y,           "mousedown", "1",         "mousemove",
             "--window",  s_window_id, "100",       y,           "mousemove", "--window",  s_window_id, "250",
             y,           "mousemove", "--window",  s_window_id, "400",       y,           "mouseup",   "1"});
        ASSERT_TRUE(s_shell->wait_true("lock", "seen.indexOf('up') >= 0"));
        auto selected = eval("window.getSelection().toString()").get<std::string>();
        EXPECT_EQ(!selected.empty(), c.selects) << selected;
    }
}

TEST_F(LockdownWindow, InstalledOncePerDocumentAndInFrames) {
    // The lock-down script adds one style element; evaluating it twice more must not add another.
    EXPECT_EQ(eval("document.querySelectorAll('style').length"), 1);
    eval(std::string(app::lockdown_script()));
    eval(std::string(app::lockdown_script()));
    EXPECT_EQ(eval("document.querySelectorAll('style').length"), 1);
    EXPECT_EQ(eval("window.__queltLocked"), true);
    // The iframe's window carries the flag too, so the script also ran inside frames.
    EXPECT_EQ(eval("document.getElementById('frame').contentWindow.__queltLocked"), true);
    // Still one handler: a blocked key stays blocked, an allowed one is seen once.
    EXPECT_TRUE(press("ctrl+u").empty());
    EXPECT_EQ(press("ctrl+c"), std::vector<std::string>{"C+KeyC"});
}

}  // namespace
