// Page -> program -> page round trips of page commands in the real program
// (quelt-agent-loopback under a private desktop, its main window on a test
// page of the app origin): an inline command (agent_alive, answered on the
// main thread) and a task command (agent_path_status, answered from a worker
// after a stat); 1,000 of each per run, timed in the page in blocks of 100
// (the page's clock has a resolution of 1 ms), and the first call of each kind right after
// the page loaded in a fresh process.
//
// Peer, in turn with ours (fresh processes A B A B ...): a bare WebKitGTK
// window (build/peer_roundtrip, plain GTK and WebKit) on the same page from
// the same origin, whose script-message handler answers both commands at
// once with the program's answer: the floor of any page command in a
// WebKitGTK window. Goal: the program at most 1.2 times the bare window, for
// both kinds; per kind, one figure per run (the median of its 10 blocks),
// the ratio of runs made back to back.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/json.h"
#include "side_by_side.h"
#include "support/e2e_env.h"
#include "support/fake_api.h"
#include "support/loopback_program.h"

namespace {

using namespace std::chrono_literals;

constexpr int ROUNDS = 11;
constexpr double GOAL = 1.2;

// The same page, the same calls, for both: only what answers them differs.
const char* PAGE = R"(<!doctype html><meta charset="utf-8"><title>round trip</title><script>
(async () => {
  const Q = window.__QUELT_INTERNALS__;
  const inline = ['agent_alive', {}];
  const task = ['agent_path_status', {path: '/tmp'}];
  const out = {};
  let t = performance.now();
  await Q.invoke(inline[0], inline[1]);
  out.first_inline = performance.now() - t;
  t = performance.now();
  if (await Q.invoke(task[0], task[1]) !== 'ok') throw new Error('agent_path_status did not answer ok');
  out.first_task = performance.now() - t;
  const BLOCK = 100, N = 1000;
  for (const [key, c] of [['inline', inline], ['task', task]]) {
    const per = [];
    for (let b = 0; b < N / BLOCK; b++) {
      const s = performance.now();
      for (let i = 0; i < BLOCK; i++) await Q.invoke(c[0], c[1]);
      per.push((performance.now() - s) / BLOCK);
    }
    out[key] = per;
  }
  await fetch('/report/result', {method: 'POST', body: JSON.stringify(out)});
})().catch((e) => fetch('/report/error', {method: 'POST', body: String(e)}));
</script>)";

struct RunFigures {
    double first_inline = 0, first_task = 0;
    bench::Samples inline_ms, task_ms;
};

}  // namespace

int main() {
    bench::E2eLock lock;
    bench::Verdict verdict("page command round trips, 1,000 calls, real program vs a bare WebKitGTK window");
    auto env = testing_support::E2eEnv::start();
    if (!env) {
        std::fprintf(stderr, "no private desktop: %s\n", env.error().c_str());
        return 2;
    }
    const int port = testing_support::kLoopbackAppPort;
    // A program that does not take the lock may hold the port a while.
    std::unique_ptr<testing_support::FakeApi> server;
    for (auto deadline = std::chrono::steady_clock::now() + testing_support::kPortWait;;) {
        server = std::make_unique<testing_support::FakeApi>(port);
        if (server->port() == port) break;
        server.reset();
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "port %d stayed taken\n", port);
            return 2;
        }
        std::this_thread::sleep_for(1s);
    }
    testing_support::FakeApi& app = *server;
    app.set_default("GET", "/", {200, PAGE, "text/html"});
    app.set_default("POST", "/report/*", {204, ""});

    auto run_once = [&](const std::vector<std::string>& argv) {
        size_t before = app.count("POST", "/report/result");
        size_t errors_before = app.count("POST", "/report/error");
        auto program = (*env)->spawn(argv);
        if (!program) {
            std::fprintf(stderr, "%s\n", program.error().c_str());
            std::exit(2);
        }
        if (!app.wait_count("POST", "/report/result", before + 1, 180s)) {
            auto errors = app.requests("POST", "/report/error");
            std::fprintf(stderr, "%s gave no figures: %s\n%s\n", argv[0].c_str(),
                         errors.size() > errors_before ? errors.back().body.c_str() : "",
                         (*program)->stderr_text().c_str());
            std::exit(2);
        }
        (*program)->stop();
        auto j = core::Json::parse(app.requests("POST", "/report/result").at(before).body);
        RunFigures f;
        f.first_inline = j["first_inline"];
        f.first_task = j["first_task"];
        f.inline_ms = j["inline"].get<bench::Samples>();
        f.task_ms = j["task"].get<bench::Samples>();
        return f;
    };
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);

    // Each contestant's runs feed several series; one Rounds per series would
    // run the programs as many times as often, so the series are kept here.
    std::map<std::string, bench::Samples> s;
    auto contestant = [&](const std::string& name, std::vector<std::string> argv) {
        return [&s, &run_once, name, argv] {
            RunFigures f = run_once(argv);
            s[name + " first inline"].push_back(f.first_inline);
            s[name + " first task"].push_back(f.first_task);
            s[name + " inline"].insert(s[name + " inline"].end(), f.inline_ms.begin(), f.inline_ms.end());
            s[name + " task"].insert(s[name + " task"].end(), f.task_ms.begin(), f.task_ms.end());
            s[name + " inline runs"].push_back(bench::median(f.inline_ms));
            s[name + " task runs"].push_back(bench::median(f.task_ms));
            return bench::Samples{};
        };
    };
    const std::vector<std::string> program = {QUELT_BINARY_DIR "/quelt-agent-loopback"};
    const std::vector<std::string> bare = {QUELT_BINARY_DIR "/peer_roundtrip", origin + "/"};
    // Unrecorded: the first start of each loads its libraries from disk.
    run_once(program);
    run_once(bare);
    bench::Rounds rounds;
    rounds.add_samples("program", contestant("program", program));
    rounds.add_samples("bare", contestant("bare", bare));
    rounds.run(ROUNDS, 0);

    const std::pair<const char*, const char*> kinds[] = {{"inline", "agent_alive"}, {"task", "agent_path_status"}};
    for (const auto& [kind, command] : kinds) {
        const std::string k = kind;
        const auto &ours = s["program " + k], &floor = s["bare " + k];
        const auto &ours_first = s["program first " + k], &floor_first = s["bare first " + k];
        std::printf(
            "  %-7s %-18s program median %.3f ms p99 %.3f | bare median %.3f ms p99 %.3f (per call, %zu blocks of 100)\n",
            kind, command, bench::median(ours), bench::p99(ours), bench::median(floor), bench::p99(floor), ours.size());
        std::printf("  %-7s %-18s first call: program median %.3f ms (max %.3f) | bare %.3f ms (max %.3f), %zu runs\n",
                    kind, command, bench::median(ours_first), bench::percentile(ours_first, 1),
                    bench::median(floor_first), bench::percentile(floor_first, 1), ours_first.size());
        verdict.versus("page command round trip, " + k + " (" + command + "), 1,000 calls",
                       "bare WebKitGTK window answering at once", s["program " + k + " runs"], s["bare " + k + " runs"],
                       GOAL);
        verdict.info(k + " command, first call, program median", bench::median(ours_first), "ms");
        verdict.info(k + " command, first call, bare window median", bench::median(floor_first), "ms");
    }
    return verdict.finish();
}
