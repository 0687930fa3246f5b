// Page -> program -> page round trips of page commands in the real program
// (quelt-agent-loopback under a private desktop, its main window on a test
// page of the app origin): an inline command (agent_alive, answered on the
// main thread) and a task command (agent_path_status, answered from a task
// after a stat on the blocking pool); 1,000 of each per run, timed in the
// page in blocks of 10 (the page's clock is coarse), and the first call of
// each kind right after the page loaded in a fresh process.
//
// Peer, in turn with ours (fresh processes A B A B ...): the bare web-view
// shell (shell-test-app) on the same page from the same origin, answering
// `echo` inline and `echo_worker` from a new thread: the floor every page
// command pays. Target: the product at most 1.5 times the shell, for both
// kinds: warm, the median of the ratios of runs made back to back; first
// calls, the medians, with the page clock's 1 ms on top. The dispatcher,
// access check and argument reading are small beside the web view's trip.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/json.h"
#include "side_by_side.h"
#include "support/e2e_env.h"
#include "support/fake_api.h"

namespace {

using namespace std::chrono_literals;

constexpr int APP_PORT = 47810;  // the loopback build's app origin
constexpr int ROUNDS = 5;
constexpr double TARGET_RATIO = 1.5;
constexpr double PAGE_CLOCK_MS = 1;

const char* PAGE = R"(<!doctype html><meta charset="utf-8"><title>round trip</title><script>
(async () => {
  const Q = window.__QUELT_INTERNALS__;
  const peer = location.search.includes('peer');
  const inline = peer ? ['echo', {i: 1}] : ['agent_alive', {}];
  const task = peer ? ['echo_worker', {i: 1}] : ['agent_path_status', {path: '/tmp'}];
  const out = {};
  let t = performance.now();
  await Q.invoke(inline[0], inline[1]);
  out.first_inline = performance.now() - t;
  t = performance.now();
  await Q.invoke(task[0], task[1]);
  out.first_task = performance.now() - t;
  const BLOCK = 10, N = 1000;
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
    bench::Verdict verdict("page command round trips in the real program vs the bare shell");
    auto env = testing_support::E2eEnv::start();
    if (!env) {
        std::fprintf(stderr, "no private desktop: %s\n", env.error().c_str());
        return 2;
    }
    // A program that does not take the lock may hold the port a while.
    std::unique_ptr<testing_support::FakeApi> server;
    for (auto deadline = std::chrono::steady_clock::now() + 120s;;) {
        server = std::make_unique<testing_support::FakeApi>(APP_PORT);
        if (server->port() == APP_PORT) break;
        server.reset();
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "port %d stayed taken\n", APP_PORT);
            return 2;
        }
        std::this_thread::sleep_for(1s);
    }
    testing_support::FakeApi& app = *server;
    app.set_default("GET", "/", {200, PAGE, "text/html"});
    app.set_default("POST", "/report/*", {204, ""});

    int runs = 0;
    auto run_once = [&](const std::vector<std::string>& argv, const testing_support::SpawnOptions& options) {
        size_t before = app.count("POST", "/report/result");
        auto program = (*env)->spawn(argv, options);
        if (!program) {
            std::fprintf(stderr, "%s\n", program.error().c_str());
            std::exit(2);
        }
        if (!app.wait_count("POST", "/report/result", before + 1, 180s)) {
            auto errors = app.requests("POST", "/report/error");
            std::fprintf(stderr, "%s gave no figures: %s\n%s\n", argv[0].c_str(),
                         errors.empty() ? "" : errors.back().body.c_str(), (*program)->stderr_text().c_str());
            std::exit(2);
        }
        (*program)->stop();
        ++runs;
        auto j = core::Json::parse(app.requests("POST", "/report/result").at(before).body);
        RunFigures f;
        f.first_inline = j["first_inline"];
        f.first_task = j["first_task"];
        f.inline_ms = j["inline"].get<bench::Samples>();
        f.task_ms = j["task"].get<bench::Samples>();
        return f;
    };
    const std::string origin = "http://127.0.0.1:" + std::to_string(APP_PORT);
    auto product = [&] { return run_once({QUELT_BINARY_DIR "/quelt-agent-loopback"}, {}); };
    auto peer = [&] {
        testing_support::SpawnOptions o;
        o.env = {{"SHELL_TEST_URL", origin + "/?peer"},
                 {"SHELL_TEST_ORIGINS", origin},
                 {"SHELL_TEST_APP_ID", "org.quelt.RoundTripBench.r" + std::to_string(runs)}};
        return run_once({QUELT_BINARY_DIR "/shell-test-app"}, o);
    };

    // Each contestant's runs feed four series; one Rounds per series would
    // run the programs four times as often, so the series are kept here.
    std::map<std::string, bench::Samples> s;
    bench::Rounds rounds;
    rounds.add_samples("product", [&] {
        RunFigures f = product();
        s["product first inline"].push_back(f.first_inline);
        s["product first task"].push_back(f.first_task);
        s["product inline"].insert(s["product inline"].end(), f.inline_ms.begin(), f.inline_ms.end());
        s["product task"].insert(s["product task"].end(), f.task_ms.begin(), f.task_ms.end());
        s["product inline runs"].push_back(bench::median(f.inline_ms));
        s["product task runs"].push_back(bench::median(f.task_ms));
        return bench::Samples{};
    });
    rounds.add_samples("shell", [&] {
        RunFigures f = peer();
        s["shell first inline"].push_back(f.first_inline);
        s["shell first task"].push_back(f.first_task);
        s["shell inline"].insert(s["shell inline"].end(), f.inline_ms.begin(), f.inline_ms.end());
        s["shell task"].insert(s["shell task"].end(), f.task_ms.begin(), f.task_ms.end());
        s["shell inline runs"].push_back(bench::median(f.inline_ms));
        s["shell task runs"].push_back(bench::median(f.task_ms));
        return bench::Samples{};
    });
    rounds.run(ROUNDS, 0);

    const std::pair<const char*, const char*> kinds[] = {
        {"inline", "agent_alive vs echo"}, {"task", "agent_path_status vs echo_worker"}};
    for (const auto& [kind, label] : kinds) {
        std::string k = kind;
        const auto &ours = s["product " + k], &floor = s["shell " + k];
        const auto &ours_first = s["product first " + k], &floor_first = s["shell first " + k];
        std::printf("  %-8s %-34s product median %.3f ms p99 %.3f | shell median %.3f ms p99 %.3f (per call, %zu blocks of 10)\n",
                    kind, label, bench::median(ours), bench::p99(ours), bench::median(floor), bench::p99(floor),
                    ours.size());
        std::printf("  %-8s %-34s product first calls median %.3f ms (max %.3f) | shell %.3f ms (max %.3f), %zu runs\n",
                    kind, label, bench::median(ours_first), bench::percentile(ours_first, 1), bench::median(floor_first),
                    bench::percentile(floor_first, 1), ours_first.size());
        // Runs made back to back are compared, so load that changes between
        // runs does not count against either.
        verdict.paired_ratio_at_most(k + " command, warm, product / shell (run medians)", s["product " + k + " runs"],
                                     s["shell " + k + " runs"], TARGET_RATIO);
        // One first call per run, on the page's 1 ms clock: its resolution
        // is allowed on top of the ratio.
        verdict.at_most(k + " command, first call, product median (1.5 x shell + 1 ms)", bench::median(ours_first),
                        TARGET_RATIO * bench::median(floor_first) + PAGE_CLOCK_MS, "ms");
        verdict.info(k + " command, warm median per call", bench::median(ours), "ms");
    }
    return verdict.finish();
}
