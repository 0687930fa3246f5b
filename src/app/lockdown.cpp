/*
 * Holds a page script that lockdown_script answers as a view. The script sets a window flag so it
 * runs at most once. It adds a style that leaves text selectable only in message bodies, bubbles
 * and editable fields, and disables dragging. Capture-phase listeners cancel the context menu,
 * drag starts, selections outside those areas and a set of key combinations. The style waits on a
 * MutationObserver when the root element is not there yet.
 */
#include "app/lockdown.h"

namespace app {

namespace {

// Key rules look at the physical key (event.code), so they hold whatever the
// keyboard layout; "mod" is Ctrl or Meta.
constexpr std::string_view SCRIPT = R"JS((function () {
  if (window.__queltLocked) return;
  window.__queltLocked = true;
  var READABLE = '.msg-body, .bubble';
  var EDITABLE = "input, textarea, select, [contenteditable]:not([contenteditable='false'])";
  function within(node, selector) {
    var el = node && node.nodeType === 1 ? node : node && node.parentElement;
    return !!(el && el.closest && el.closest(selector));
  }
  function stop(e) { e.preventDefault(); e.stopImmediatePropagation(); }
  var css = 'html, html * { -webkit-user-select: none; user-select: none; -webkit-user-drag: none; ' +
    '-webkit-touch-callout: none; }\n' +
    "html .msg-body, html .msg-body *, html .bubble, html .bubble *, html input, html textarea, " +
    "html [contenteditable]:not([contenteditable='false']), html [contenteditable]:not([contenteditable='false']) * " +
    '{ -webkit-user-select: text; user-select: text; }\n' +
    'html img, html svg, html a { -webkit-user-drag: none; }';
  function addStyle() {
    var root = document.documentElement;
    if (!root) return false;
    var style = document.createElement('style');
    style.textContent = css;
    root.appendChild(style);
    return true;
  }
  // At document start the root element may not exist yet; add the style as
  // soon as it does.
  if (!addStyle()) {
    var watcher = new MutationObserver(function () { if (addStyle()) watcher.disconnect(); });
    watcher.observe(document, { childList: true });
  }
  var anyMod = ['KeyI', 'KeyJ', 'KeyC', 'KeyK', 'KeyR', 'KeyP'];
  var altMod = ['KeyI', 'KeyJ', 'KeyC', 'KeyU'];
  var plainMod = ['KeyU', 'KeyS', 'KeyP', 'KeyR', 'KeyG', 'KeyO'];
  function blocked(e) {
    var c = e.code, mod = e.ctrlKey || e.metaKey;
    if (c === 'F12' || c === 'F5' || c === 'F7') return true;
    if (e.altKey && (c === 'ArrowLeft' || c === 'ArrowRight' || c === 'Home')) return true;
    if (!mod) return false;
    if (c === 'KeyA') return !within(e.target, EDITABLE);
    if (e.shiftKey && anyMod.indexOf(c) >= 0) return true;
    if (e.altKey && altMod.indexOf(c) >= 0) return true;
    return plainMod.indexOf(c) >= 0;
  }
  window.addEventListener('contextmenu', stop, true);
  window.addEventListener('dragstart', stop, true);
  window.addEventListener('selectstart', function (e) {
    if (!within(e.target, READABLE) && !within(e.target, EDITABLE)) e.preventDefault();
  }, true);
  window.addEventListener('keydown', function (e) { if (blocked(e)) stop(e); }, true);
  window.addEventListener('keyup', function (e) { if (e.code === 'F12') stop(e); }, true);
})();
)JS";

}  // namespace

std::string_view lockdown_script() { return SCRIPT; }

}  // namespace app
