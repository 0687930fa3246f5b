// The lock-down script's rules, run in JavaScriptCore over a small stand-in
// for the window and document (the real window is covered end to end).
#include "app/lockdown.h"

#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include "core/json.h"

namespace {

// Elements answer closest() for the two selectors the script must use, by
// the kinds they were given; anything else is a fault of the script.
constexpr const char* FAKE_DOM = R"JS(
var READABLE_SEL = '.msg-body, .bubble';
var EDITABLE_SEL = "input, textarea, select, [contenteditable]:not([contenteditable='false'])";
var listeners = {};
var appended = [];
var window = this;
window.addEventListener = function (type, fn, capture) {
  (listeners[type] = listeners[type] || []).push({ fn: fn, capture: capture === true });
};
var document = {
  documentElement: { appendChild: function (el) { appended.push(el); } },
  createElement: function (tag) { return { tagName: tag, textContent: '' }; }
};
function El(kinds, parent) {
  this.nodeType = 1;
  this.kinds = kinds;
  this.parent = parent || null;
}
El.prototype.closest = function (sel) {
  var kind = sel === READABLE_SEL ? 'readable' : sel === EDITABLE_SEL ? 'editable' : null;
  if (!kind) throw new Error('unexpected selector ' + sel);
  for (var e = this; e; e = e.parent) if (e.kinds.indexOf(kind) >= 0) return e;
  return null;
};
var body = new El([]);
var field = new El(['editable'], body);
var editable = new El(['editable'], body);
var message = new El(['readable'], body);
var targets = {
  body: body,
  field: field,
  editableText: { nodeType: 3, parentElement: editable },
  messageText: { nodeType: 3, parentElement: message },
  insideMessage: new El([], message)
};
function fire(type, code, mods, target) {
  var e = {
    type: type, code: code, target: targets[target],
    ctrlKey: mods.indexOf('C') >= 0, metaKey: mods.indexOf('M') >= 0,
    altKey: mods.indexOf('A') >= 0, shiftKey: mods.indexOf('S') >= 0,
    prevented: false, stopped: false,
    preventDefault: function () { this.prevented = true; },
    stopImmediatePropagation: function () { this.stopped = true; }
  };
  (listeners[type] || []).forEach(function (l) { if (!l.capture) throw new Error('bubble listener'); l.fn(e); });
  return [e.prevented, e.stopped];
}
)JS";

// Under the undefined-behaviour sanitizer, JavaScriptCore's own shared
// pointers resolve to this program's instrumented copies of the library
// templates (the program exports its symbols) and fail the vptr check on
// objects JavaScriptCore made without type information; the rules are
// checked in the normal build.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define QUELT_SANITIZED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC marks address-sanitizer builds with this macro instead of answering __has_feature, so the
// flag is set for those builds too.
#define QUELT_SANITIZED_BUILD 1
#endif

// Fixture giving each test a new JavaScriptCore context that holds the test DOM and one injection
// of the lock-down script. Tests drive it by evaluating snippets and reading the results as JSON.
class Lockdown : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef QUELT_SANITIZED_BUILD
        // GTEST_SKIP returns from SetUp before the context is made, leaving m_ctx null; TearDown
        // checks for that before releasing it.
        GTEST_SKIP() << "JavaScriptCore under the sanitizers";
#endif
        m_ctx = jsc_context_new();
        // The test DOM must be evaluated first, because the lock-down script adds its listeners
        // through window.addEventListener and appends its style to document.documentElement, both
        // of which that DOM defines.
        eval(FAKE_DOM);
        eval(std::string(app::lockdown_script()));
    }
    void TearDown() override {
        if (m_ctx) g_object_unref(m_ctx);
    }

    // Evaluates code, turns any JavaScript exception into a test failure, and returns the
    // resulting value converted to JSON. When the conversion yields no string, the result is an
    // empty Json.
    core::Json eval(const std::string& code) {
        JSCValue* v = jsc_context_evaluate(m_ctx, code.c_str(), static_cast<gssize>(code.size()));
        JSCException* ex = jsc_context_get_exception(m_ctx);
        if (ex) {
            ADD_FAILURE() << "script error: " << jsc_exception_get_message(ex);
            // Clearing the exception keeps a failed snippet from being reported again by the next
            // evaluation in the same context.
            jsc_context_clear_exception(m_ctx);
        }
        char* json = jsc_value_to_json(v, 0);
        core::Json out = json ? core::Json::parse(json) : core::Json();
        g_free(json);
        // The caller owns the evaluated value, so it is released once it has been serialised.
        g_object_unref(v);
        return out;
    }
    // [prevented, stopped]
    std::pair<bool, bool> fire(const char* type, const char* code, const char* mods, const char* target) {
        // The arguments are pasted into the script between single quotes without escaping, so they
        // must be plain codes, letters and target names with no quotes in them.
        auto r = eval(std::string("fire('") + type + "','" + code + "','" + mods + "','" + target + "')");
        // The test DOM's fire returns a two-element array: whether preventDefault was called, and
        // whether stopImmediatePropagation was.
        return {r[0].get<bool>(), r[1].get<bool>()};
    }

    // Null until SetUp creates the context, and it stays null in sanitized builds.
    JSCContext* m_ctx = nullptr;
};

TEST_F(Lockdown, KeyRules) {
    struct Case {
        const char* code;
        const char* mods;  // C ctrl, M meta, A alt, S shift
        const char* target;
        bool blocked;
    } cases[] = {
        {"F12", "", "body", true},          {"F5", "", "field", true},     {"F7", "", "body", true},
        {"F5", "C", "body", true},          {"F1", "", "body", false},     {"ArrowLeft", "A", "body", true},
        {"ArrowRight", "A", "field", true}, {"Home", "A", "body", true},   {"ArrowLeft", "", "body", false},
        {"ArrowLeft", "S", "field", false}, {"Home", "", "field", false},  {"KeyC", "C", "messageText", false},
        {"KeyC", "CS", "body", true},       {"KeyC", "CA", "body", true},  {"KeyU", "C", "body", true},
        {"KeyS", "C", "body", true},        {"KeyP", "C", "body", true},   {"KeyR", "C", "body", true},
        {"KeyG", "C", "body", true},        {"KeyO", "C", "body", true},   {"KeyS", "M", "body", true},
        {"KeyU", "CS", "body", true},       {"KeyI", "CS", "body", true},  {"KeyJ", "CS", "body", true},
        {"KeyK", "CS", "body", true},       {"KeyR", "CS", "body", true},  {"KeyP", "CS", "body", true},
        {"KeyI", "CA", "body", true},       {"KeyJ", "CA", "body", true},  {"KeyU", "CA", "body", true},
        {"KeyK", "CA", "body", false},      {"KeyI", "A", "body", false},  {"KeyV", "C", "field", false},
        {"KeyV", "CS", "field", false},     {"KeyZ", "C", "field", false}, {"KeyX", "C", "field", false},
        {"KeyA", "", "field", false},       {"KeyS", "", "field", false},  {"KeyA", "C", "body", true},
        {"KeyA", "C", "messageText", true}, {"KeyA", "C", "field", false}, {"KeyA", "C", "editableText", false},
        {"KeyA", "M", "field", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mods) + "+" + c.code + " on " + c.target);
        EXPECT_EQ(fire("keydown", c.code, c.mods, c.target), std::make_pair(c.blocked, c.blocked));
    }
}

// On keyup only F12 is swallowed; a combination that keydown blocks, such as Ctrl+U, passes
// through untouched on keyup.
TEST_F(Lockdown, KeyUpStopsOnlyF12) {
    EXPECT_EQ(fire("keyup", "F12", "", "body"), std::make_pair(true, true));
    EXPECT_EQ(fire("keyup", "KeyU", "C", "body"), std::make_pair(false, false));
}

// Context menus and drag starts are both prevented and stopped on every target, whether plain,
// editable or message text.
TEST_F(Lockdown, MenusAndDraggingAreStoppedEverywhere) {
    for (const char* target : {"body", "field", "messageText"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(fire("contextmenu", "", "", target), std::make_pair(true, true));
        EXPECT_EQ(fire("dragstart", "", "", target), std::make_pair(true, true));
    }
}

TEST_F(Lockdown, SelectionStartsOnlyInMessagesAndFields) {
    // Cancelled without stopping propagation outside them.
    EXPECT_EQ(fire("selectstart", "", "", "body"), std::make_pair(true, false));
    // A target inside a message or a field may start a selection, whether it is an element or a
    // text node reached through its parentElement. The script finds these through closest, using
    // the two selectors the test DOM accepts.
    for (const char* target : {"messageText", "insideMessage", "field", "editableText"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(fire("selectstart", "", "", target), std::make_pair(false, false));
    }
}

// The script appends one style element. Its rules turn off selection, dragging and the touch
// callout everywhere, turn text selection back on for message bodies, bubbles and editable fields,
// and add a rule of their own for images, svg and links.
TEST_F(Lockdown, StyleRules) {
    EXPECT_EQ(eval("appended.length"), 1);
    EXPECT_EQ(eval("appended[0].tagName"), "style");
    const std::string css = eval("appended[0].textContent").get<std::string>();
    for (const char* part : {"html, html * {", "user-select: none", "-webkit-user-drag: none",
                             "-webkit-touch-callout: none", "html .msg-body, html .msg-body *", "html .bubble *",
                             "html input", "html textarea", "html [contenteditable]:not([contenteditable='false']) *",
                             "user-select: text", "html img, html svg, html a {"})
        EXPECT_NE(css.find(part), std::string::npos) << part;
}

// Running the script again must leave each event type with its single listener and must leave the
// single style element; the flag on window is set by the first run.
TEST_F(Lockdown, SecondInjectionInstallsNothing) {
    const auto before = eval("Object.keys(listeners).map(function (k) { return listeners[k].length; })");
    eval(std::string(app::lockdown_script()));
    EXPECT_EQ(eval("Object.keys(listeners).map(function (k) { return listeners[k].length; })"), before);
    EXPECT_EQ(eval("appended.length"), 1);
    EXPECT_EQ(eval("window.__queltLocked"), true);
    // Five event types with one listener each. Pinning this keeps an empty before from letting the
    // comparison above pass.
    EXPECT_EQ(before, core::Json::parse("[1,1,1,1,1]"));
}

}  // namespace
