// The soak's page on the app origin: keeps a mix of page traffic going for as
// long as the program lives, as a long session of real use does. CONFIG is
// put in front of this script by the driver.
//
// Rounds, over and over: a burst of page calls of every size (a few bytes to
// several MB), now and then an import whose parts the service holds, then a
// quiet spell of 10-40 s with no page calls, long enough for the engine to
// drop its idle script context. Events arrive throughout: call and output
// events of the tool calls the service hands out, index updates of the files
// the driver changes, import progress. Every few rounds the page reloads,
// with imports and calls still under way.
const Q = window.__QUELT_INTERNALS__;

// Which load of the page reports, to tell a new page from one left over.
const stats = {
  page: Math.random().toString(36).slice(2, 8), round: 0, phase: 'starting', calls: 0, answered: 0, rejected: 0, answer_bytes: 0, largest_answer: 0,
  round_bytes: 0, events: 0, output_bytes: 0, imports_started: 0, imports_done: 0, imports_failed: 0,
  quiet_ms: 0, last_error: '', reloads: 0
};
// A reload keeps the session's counts; the page's name is its own load's.
const RELOAD_EVERY_ROUNDS = 3;
const carried = sessionStorage.getItem('soak-stats');
if (carried) Object.assign(stats, JSON.parse(carried), {page: stats.page});

function report(kind, data) {
  return fetch('/report/' + kind, {method: 'POST', body: JSON.stringify(data)}).catch(function () {});
}
function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
function between(low, high) { return low + Math.floor(Math.random() * (high - low + 1)); }
function pick(list) { return list[Math.floor(Math.random() * list.length)]; }

// Every answer is measured as the page would use it: turned back into text.
function call(command, args) {
  stats.calls++;
  return Q.invoke(command, args).then(function (value) {
    const size = JSON.stringify(value === undefined ? null : value).length;
    stats.answered++;
    stats.answer_bytes += size;
    stats.round_bytes += size;
    stats.largest_answer = Math.max(stats.largest_answer, size);
    return value;
  }, function (error) {
    stats.rejected++;
    stats.last_error = command + ': ' + String(error);
  });
}

// Typing a mention: one search per key, each asking for the most hits.
function mention() {
  const word = pick(CONFIG.words);
  const typed = [];
  for (let n = 1; n <= Math.min(word.length, between(1, 6)); n++)
    typed.push(call('ws_search', {root: CONFIG.workspace, query: word.slice(0, n), limit: between(60, 100)}));
  return Promise.all(typed);
}

const small = [
  function () { return call('agent_info'); },
  function () { return call('agent_pending'); },
  function () { return call('agent_notify_prefs'); },
  function () { return call('agent_alive'); },
  function () { return call('agent_path_status', {path: CONFIG.workspace}); },
  function () { return call('ws_search', {root: CONFIG.workspace, query: pick(CONFIG.words), limit: 1}); },
];
const large = [
  mention,
  function () { return call('ws_search', {root: CONFIG.workspace, query: pick(CONFIG.words), limit: 100}); },
  function () { return call('agent_project_context', {workspace: CONFIG.context_workspace}); },
];

// A burst: a few calls at a time, as a busy page has them in flight.
async function burst() {
  const count = between(CONFIG.burst_min, CONFIG.burst_max);
  for (let done = 0; done < count;) {
    const batch = [];
    for (let n = between(1, 8); n > 0 && done < count; n--, done++)
      batch.push(Math.random() < 0.6 ? pick(large)() : pick(small)());
    await Promise.all(batch);
  }
}

// One import at a time; its answer is the service's start reply, from a few
// bytes to several MB.
let importing = false;
function maybe_import() {
  if (importing || Math.random() > CONFIG.import_chance) return;
  importing = true;
  stats.imports_started++;
  call('chatgpt_import', {path: CONFIG.export_zip, token: 'page-token'}).then(function (answer) {
    if (answer === undefined) stats.imports_failed++; else stats.imports_done++;
    importing = false;
  });
}

function on_call(e) {
  stats.events++;
  if (e.payload.state === 'pending') call('agent_decide', {callId: e.payload.call_id, answer: 'allow'});
}

async function main() {
  await Q.listen('agent://call', on_call);
  await Q.listen('agent://output', function (e) { stats.events++; stats.output_bytes += e.payload.chunk.length; });
  await Q.listen('ws-index-updated', function () { stats.events++; });
  await Q.listen('chatgpt-import', function () { stats.events++; });
  await Q.invoke('agent_link', {token: 'page-token'});
  await Q.invoke('agent_set_mode', {chat: CONFIG.chat, mode: 'ask'});
  await call('ws_index_open', {root: CONFIG.workspace});
  report('ready', stats);
  for (;;) {
    stats.round++;
    stats.round_bytes = 0;
    stats.phase = 'burst';
    report('phase', stats);
    await burst();
    maybe_import();
    const quiet = between(CONFIG.quiet_min_ms, CONFIG.quiet_max_ms);
    stats.phase = 'quiet ' + Math.round(quiet / 1000) + ' s';
    report('phase', stats);
    await sleep(quiet);
    stats.quiet_ms += quiet;
    // Reloaded while imports may still hold their parts and calls run.
    if (stats.round % RELOAD_EVERY_ROUNDS === 0) {
      stats.reloads++;
      sessionStorage.setItem('soak-stats', JSON.stringify(stats));
      location.reload();
      return;
    }
  }
}

main().catch(function (error) { report('page-failed', {error: String(error), stats: stats}); });
