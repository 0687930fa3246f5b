/*
 * Holds the two JavaScript sources the shell puts into web views and hands them out as string
 * views. The page API turns each call into a request event with a numbered header and argument
 * text, keeps its promise under that number, and settles it when an answer event with the same
 * number arrives. The relay forwards each request to the message handler together with the
 * document's name and address, turns the handler's reply into an answer or a change of granted
 * listeners, and holds each event batch until the answers sent before it have reached the page.
 */
#include "shell/page_scripts.h"

namespace shell::detail {

// The page and the relay share only the DOM: requests and answers travel as
// string details of CustomEvents on the document. The page's scripts can
// see and fake these events, but only within their own document, and the
// relay runs in the top frame alone: nothing a frame does reaches it.
//
// Request detail: `{"id":N,"cmd":"name"[,"bytes":true]}` + "\n" + JSON text
// of the arguments. Answer detail: `{"id":N,"ok":bool,"value"|"error":...}`.
// Event detail: `{"event":name,"payload":value}`.

namespace {

// A second run finds __QUELT_INTERNALS__ and leaves it alone. The DOM functions, constructors and
// JSON used are captured once, so a page that later replaces those globals does not change how
// requests travel. No arguments send '{}', raw bytes send only the bytes flag with empty text, and
// a value JSON cannot write rejects before anything is dispatched. listen stores its handler under
// the id the program returns and resolves to an unlisten that drops it locally first, then tells
// the program and ignores the outcome; a throwing handler is rethrown from a timer so the others
// still run.
constexpr std::string_view kPageApiSource = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUELT_INTERNALS__')) return;
  var REQUEST = '__quelt_ipc_request', ANSWER = '__quelt_ipc_answer', EVENT = '__quelt_ipc_event';
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var on = EventTarget.prototype.addEventListener;
  var Custom = CustomEvent, Promise_ = Promise, Map_ = Map;
  var stringify = JSON.stringify, parse = JSON.parse;
  var isBytes = function (v) { return v instanceof ArrayBuffer || ArrayBuffer.isView(v); };
  var later = setTimeout;
  var topFrame = window.top === window;
  var pending = new Map_();
  var listeners = new Map_();
  var nextId = 1;

  function send(cmd, args) {
    try { cmd = String(cmd); } catch (e) { return Promise_.reject('invalid command name'); }
    // Frames never reach the program; they get the refusal at once.
    if (!topFrame) return Promise_.reject('Command ' + cmd + ' not allowed by ACL');
    var header = { id: nextId++, cmd: cmd };
    var text;
    if (args === undefined || args === null) {
      text = '{}';
    } else if (isBytes(args)) {
      header.bytes = true;
      text = '';
    } else {
      try { text = stringify(args); } catch (e) {
        return Promise_.reject('Command ' + cmd + ' arguments cannot be sent: ' + ((e && e.message) || String(e)));
      }
      if (text === undefined) return Promise_.reject('Command ' + cmd + ' arguments cannot be sent: not a JSON value');
    }
    return new Promise_(function (resolve, reject) {
      pending.set(header.id, { resolve: resolve, reject: reject });
      dispatch.call(doc, new Custom(REQUEST, { detail: stringify(header) + '\n' + text }));
    });
  }

  on.call(doc, ANSWER, function (e) {
    var d = e.detail, m;
    if (typeof d !== 'string') return;
    try { m = parse(d); } catch (_) { return; }
    if (!m || typeof m.id !== 'number') return;
    var p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok === true) p.resolve(m.value); else p.reject(m.error);
  });

  on.call(doc, EVENT, function (e) {
    var d = e.detail, m;
    if (typeof d !== 'string') return;
    try { m = parse(d); } catch (_) { return; }
    var handlers = m && listeners.get(m.event);
    if (!handlers) return;
    Array.from(handlers.values()).forEach(function (h) {
      try { h(m); } catch (err) { later(function () { throw err; }); }
    });
  });

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise_.reject('listen needs a handler function');
    try { event = String(event); } catch (e) { return Promise_.reject('invalid event name'); }
    return send('listen', { event: event }).then(function (id) {
      var handlers = listeners.get(event);
      if (!handlers) { handlers = new Map_(); listeners.set(event, handlers); }
      handlers.set(id, handler);
      var removed = false;
      return function unlisten() {
        if (removed) return Promise_.resolve();
        removed = true;
        var hs = listeners.get(event);
        if (hs) { hs.delete(id); if (!hs.size) listeners.delete(event); }
        return send('unlisten', { event: event, id: id }).then(function () {}, function () {});
      };
    });
  }

  var api = Object.freeze({
    invoke: function (cmd, args) { return send(cmd, args); },
    listen: listen
  });
  Object.defineProperty(window, '__QUELT_INTERNALS__',
    { value: api, writable: false, configurable: false, enumerable: false });
})();
)JS";

// Runs only where the message handler exists, and once per document. A fulfilled postMessage only
// counts an answer; the program's reply arrives as the rejection text, whose first character picks
// the path. Events are emitted only for names holding a granted listener id. Example: a batch for
// this document made with answers 2 while answered is 1 is held; the next answer makes answered 2,
// and after a microtask, so the page's own reactions to that answer run first, release emits it. A
// batch for another document needs 0. After 10 s giveUp treats every held need as met.
constexpr std::string_view kRelaySource = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.quelt;
  if (!handler || window.__queltRelayEvents) return;
  var REQUEST = '__quelt_ipc_request', ANSWER = '__quelt_ipc_answer', EVENT = '__quelt_ipc_event';
  var doc = document;
  // Events this document was granted, by name: the listener ids.
  var granted = new Map();
  // This document's name in its requests, and how many of them were
  // answered here. A batch of events names how many answers the program
  // sent this document before it; WebKit may run the batch first, so its
  // events wait here, in order, until the page has had those answers.
  var name = Math.random().toString(36).slice(2) + '.' + Date.now().toString(36);
  var answered = 0;
  var held = [];  // [answers needed, event, text]
  var heldTimer = 0;
  // An answer lost on the way must not keep the events back for good.
  var HOLD_LIMIT_MS = 10000;

  function deliver(type, text) { doc.dispatchEvent(new CustomEvent(type, { detail: text })); }

  function emit(event, text) {
    var ids = granted.get(event);
    if (ids && ids.size) deliver(EVENT, text);
  }

  function release() {
    while (held.length && held[0][0] <= answered) {
      var h = held.shift();
      emit(h[1], h[2]);
    }
    if (!held.length && heldTimer) { clearTimeout(heldTimer); heldTimer = 0; }
  }

  function giveUp() {
    heldTimer = 0;
    for (var i = 0; i < held.length; i++) answered = Math.max(answered, held[i][0]);
    release();
  }

  // After the page's own reactions to the answer.
  function took() {
    answered++;
    if (held.length) Promise.resolve().then(release);
  }

  function answer(text) {
    var c = text.charAt(0);
    if (c === '+' || c === '-') {
      var nl = text.indexOf('\n');
      try {
        var pair = JSON.parse(text.slice(1, nl));
        var ids = granted.get(pair[0]);
        if (c === '+') {
          if (!ids) { ids = new Set(); granted.set(pair[0], ids); }
          ids.add(pair[1]);
        } else if (ids) {
          ids.delete(pair[1]);
          if (!ids.size) granted.delete(pair[0]);
        }
      } catch (_) {}
      text = text.slice(nl + 1);
    }
    deliver(ANSWER, text);
  }

  doc.addEventListener(REQUEST, function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    // One string: this document's name and its address first, neither of
    // which holds a line feed.
    // The program's answer arrives as the text of the rejection: an envelope
    // starts with "{", or with "+" / "-" for a listener granted or dropped.
    // Any other rejection is WebKit's own and fails the call.
    handler.postMessage(name + '\n' + location.href + '\n' + d).then(took, function (err) {
      var text = typeof err === 'string' ? err : err && typeof err.message === 'string' ? err.message : '';
      var c = text.charAt(0);
      if (c === '{' || c === '+' || c === '-') {
        answer(text);
      } else {
        var id = null;
        try { id = JSON.parse(d.slice(0, d.indexOf('\n'))).id; } catch (_) {}
        deliver(ANSWER, JSON.stringify({ id: id, ok: false, error: String((err && err.message) || err) }));
      }
      took();
    });
  });

  // The program's batch of events, sent after `answers` answers to the
  // document named `to` (another document's answers are none of this one's).
  Object.defineProperty(window, '__queltRelayEvents', {
    value: function (to, answers) {
      var need = to === name ? answers : 0;
      return function (event, text) {
        if (!held.length && need <= answered) return emit(event, text);
        held.push([need, event, text]);
        if (!heldTimer) heldTimer = setTimeout(giveUp, HOLD_LIMIT_MS);
      };
    }
  });
})();
)JS";

}  // namespace

// Both views refer to constexpr string literals with static storage, so callers may keep them for
// the whole run.
std::string_view page_api_script() { return kPageApiSource; }

// The relay text does nothing in a document where the named message handler is absent, so only a
// world that has it forwards requests.
std::string_view relay_script() { return kRelaySource; }

}  // namespace shell::detail
