// Two costs of the main window, on a private Xvfb desktop (software
// rendering, as in a virtual machine or a remote desktop), with the real
// shell and the real embedded pages in this process:
//
// 1. A page that only waits: CPU time of the web process while
//    index.html (connecting), index.html#offline and error.html#offline are
//    shown, each for 8 s from 8 s after it loaded (past the spinner's first
//    turns). Target: at most 10 % of one core for the waiting notices of
//    index.html.
// 2. A page under an output flood: a real shell command printing 100 MB
//    through the process runner, one "agent://output" event per 8 KiB read,
//    while the page calls a command every 20 ms and times its answer; once
//    with a lean page (it counts what it hears) and once with a page that
//    forwards every event (a DOM event and a copy kept per chunk). The
//    flood runs again until at least 200 answers came back, so that the
//    99th percentile is not the slowest answer. Target: 99 % of the answers
//    within 100 ms, for both pages; the slowest is shown, not judged (one
//    answer that waited on a scheduler that gave the page's threads no core
//    says little about the code).
//
// Both goals are absolute, judged alone: no other program shows these pages
// or carries this output to a page, so no peer can share the runs; the
// output says so beside the load average. Each figure is printed when it is
// known; exits 1 when a target is missed, 2 when it cannot run.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/config.h"
#include "app/pages.h"
#include "core/json.h"
#include "core/runtime.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "side_by_side.h"
#include "support/e2e_env.h"
#include "tools/exec.h"

namespace {

using namespace std::chrono_literals;
using Json = core::OrderedJson;

constexpr double CPU_TARGET_PERCENT = 10.0;
constexpr double ANSWER_TARGET_MS = 100.0;
constexpr auto CPU_WINDOW = 8s;
constexpr auto SETTLE = 8s;
constexpr uint64_t FLOOD_BYTES = 100'000'000;
// Answers enough for a 99th percentile apart from the slowest; floods at
// most, however few answers they bring.
constexpr int ANSWERS_WANTED = 200;
constexpr int FLOODS_AT_MOST = 12;

// CPU seconds (user + system) the process `pid` has used so far; nothing
// once it has ended.
std::optional<double> cpu_seconds(pid_t pid) {
    // utime is the 14th field, stime the 15th.
    auto stat = bench::proc_stat(pid);
    if (!stat || stat->fields.size() < 13) return std::nullopt;
    const unsigned long long utime = std::strtoull(stat->fields[11].c_str(), nullptr, 10),
                             stime = std::strtoull(stat->fields[12].c_str(), nullptr, 10);
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The web processes among this process's descendants. A process that ends
// while it is read is left out.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> out;
    std::vector<pid_t> parents{getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        DIR* proc = opendir("/proc");
        if (!proc) break;
        while (dirent* e = readdir(proc)) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            auto stat = bench::proc_stat(pid);
            if (!stat || stat->fields.size() < 2 || std::atol(stat->fields[1].c_str()) != parent) continue;
            parents.push_back(pid);
            if (stat->name.starts_with("WebKitWebProces")) out.push_back(pid);
        }
        closedir(proc);
    }
    return out;
}

double web_cpu_seconds() {
    double total = 0;
    for (pid_t p : web_processes()) total += cpu_seconds(p).value_or(0);
    return total;
}

// Runs the shell with window "main" on `first_url` until `scenario` (on a
// worker) returns. Pages: the embedded ones, plus `extra` by path.
struct Run {
    std::string first_url;
    std::map<std::string, std::string> extra;
    shell::Dispatcher dispatcher = [](shell::PageCallPtr) { return false; };
    std::function<void(shell::PageLoad, const std::string&)> on_load;
};

int run_count = 0;

void run_shell(const Run& run, const std::function<void()>& scenario) {
    shell::AppConfig config;
    config.app_id = "ir.dorvenika.agent.bench.p" + std::to_string(getpid()) + ".r" + std::to_string(++run_count);
    config.lookup = [extra = run.extra](const std::string& path) -> std::optional<shell::SchemeResource> {
        auto it = extra.find(path);
        if (it != extra.end()) return shell::SchemeResource{it->second, "text/html"};
        // Nothing answers at this app address: the error page's probes fail.
        return app::local_page_lookup(
            path, [](const std::string& key) { return app::embedded_page(key); }, std::string("http://127.0.0.1:9/"));
    };
    config.access = [](std::string_view, std::string_view, std::string_view) { return true; };
    config.dispatcher = run.dispatcher;
    std::thread worker;
    config.setup = [&]() -> core::Expected<void> {
        shell::WindowSpec spec;
        spec.label = "main";
        spec.title = "Quelt Agent";
        spec.width = 1180;
        spec.height = 800;
        spec.url = run.first_url;
        spec.on_page_load = run.on_load;
        TRY(shell::create_window(spec));
        worker = std::thread([&] {
            scenario();
            shell::quit();
        });
        return core::ok();
    };
    auto result = shell::run(std::move(config));
    if (worker.joinable()) worker.join();
    if (result.start_error) std::fprintf(stderr, "shell did not start: %s\n", result.start_error->c_str());
}

// Evaluates `script` in the page and waits for its JSON answer.
std::string eval(const std::string& script) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    (void)shell::window_eval("main", script,
                             [answer](core::Expected<std::string> r) { answer->set_value(r ? *r : std::string()); });
    if (future.wait_for(30s) != std::future_status::ready) return "";
    return future.get();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);  // polling a condition, not synchronising
    }
    return true;
}

// 1. ---------------------------------------------------------------------

constexpr const char* SETTLED = R"((function () {
  return document.readyState === 'complete' && document.fonts.status === 'loaded';
})())";

// Percent of one core the web process used while `page` was shown.
std::optional<double> waiting_cost(const std::string& page) {
    std::optional<double> percent;
    run_shell({shell::local_url(page), {}, {}, {}}, [&] {
        if (!wait_until([] { return eval(SETTLED) == "true"; }, 20s)) return;
        // Past the first paints, the font swap, the web process's start and
        // the spinner's first turns: the cost of a page that goes on waiting.
        std::this_thread::sleep_for(SETTLE);
        const double before = web_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(CPU_WINDOW);
        const double after = web_cpu_seconds();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        percent = 100.0 * (after - before) / wall;
    });
    return percent;
}

// 2. ---------------------------------------------------------------------

// The page: hears the output, calls "ping" every 20 ms while "flood" runs,
// floods again until it has ANSWERS_WANTED answers, and reports how long
// each answer took.
std::string flood_page(bool forwarding) {
    std::string handler = forwarding ? R"(
    kept.push(m.payload.chunk);
    window.dispatchEvent(new CustomEvent('tool-output', { detail: m.payload }));
    heard += m.payload.chunk.length;)"
                                     : R"(
    heard += m.payload.chunk.length;)";
    return R"(<!doctype html><meta charset="utf-8"><title>flood</title><script>
(async () => {
  const api = window.__QUELT_INTERNALS__;
  let heard = 0;
  const kept = [];
  window.addEventListener('tool-output', function () {});
  await api.listen('agent://output', (m) => {)" +
           handler + R"(
  });
  const times = [];
  let running = true;
  const pinger = (async () => {
    while (running) {
      const t = performance.now();
      await api.invoke('ping', {});
      times.push(performance.now() - t);
      await new Promise((r) => setTimeout(r, 20));
    }
  })();
  let floods = 0, flood_ms = 0;
  while (floods < )" +
           std::to_string(FLOODS_AT_MOST) + R"( && (floods === 0 || times.length < )" + std::to_string(ANSWERS_WANTED) +
           R"()) {
    const started = performance.now();
    await api.invoke('flood', {});
    flood_ms += performance.now() - started;
    ++floods;
    // The answer may overtake output still on its way (other threads emit it).
    while (heard < floods * )" +
           std::to_string(FLOOD_BYTES) + R"() await new Promise((r) => setTimeout(r, 20));
  }
  running = false;
  await pinger;
  times.sort((a, b) => a - b);
  await api.invoke('report', { heard, floods, flood_ms: flood_ms / floods, pings: times.length,
    median_ms: times[Math.floor(times.length / 2)], p99_ms: times[Math.floor(times.length * 0.99)],
    max_ms: times[times.length - 1] });
})().catch((e) => window.__QUELT_INTERNALS__.invoke('report', { error: String(e) }));
</script>)";
}


std::optional<Json> flood(bool forwarding) {
    std::optional<Json> report;
    std::promise<void> reported;
    auto done = reported.get_future();
    Run run;
    run.first_url = shell::local_url("flood.html");
    run.extra["flood.html"] = flood_page(forwarding);
    run.dispatcher = [&](shell::PageCallPtr call) {
        if (call->command() == "ping") {
            call->resolve(nullptr);
        } else if (call->command() == "flood") {
            auto started = core::spawn("flood", [call] {
                core::StopSignal stop;
                tools::Exec request{"sh",
                                    {"-c", "yes 'building target 42 of 1337: compiling src/some/file.cpp' | head -c " +
                                               std::to_string(FLOOD_BYTES)},
                                    "/tmp",
                                    600};
                auto result = tools::exec_run(request, stop, [](std::string_view chunk) {
                    Json payload;
                    payload["call_id"] = "bench";
                    payload["chunk"] = std::string(chunk);
                    shell::emit("agent://output", payload);
                });
                call->resolve(result.ok);
            });
            if (!started) call->reject(started.error());
        } else if (call->command() == "report") {
            report = call->args();
            call->resolve(nullptr);
            reported.set_value();
        } else {
            return false;
        }
        return true;
    };
    run_shell(run, [&] { done.wait_for(600s); });
    return report;
}

}  // namespace

// Arguments "waiting" or "flood" run that part alone; others are ignored.
int main(int argc, char** argv) {
    bool waiting = true, flooding = true;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "waiting") flooding = false;
        if (std::string_view(argv[i]) == "flood") waiting = false;
    }
    auto desktop = testing_support::E2eEnv::start();
    if (!desktop) {
        std::fprintf(stderr, "no private desktop: %s\n", desktop.error().c_str());
        return 2;
    }
    (*desktop)->export_to_this_process();
    bench::Verdict verdict("the main window: a page that waits, a page command under an output flood");

    if (waiting) {
        verdict.note(fmt::format(
            "a page that only waits: web process CPU, % of one core over {} s (goal <= {:.0f} % for index.html); "
            "judged alone: no other program shows these pages, and a waiting page should cost next to nothing "
            "whatever else does",
            static_cast<long long>(CPU_WINDOW.count()), CPU_TARGET_PERCENT));
        const std::pair<const char*, bool> pages[] = {
            {"index.html", true}, {"index.html#offline", true}, {"error.html#offline", false}};
        for (const auto& [page, targeted] : pages) {
            const std::string what = std::string("web process CPU while ") + page + " waits";
            auto cost = waiting_cost(page);
            if (!cost)
                verdict.not_measured(what, "the page did not settle");
            else if (targeted)
                verdict.at_most(what, *cost, CPU_TARGET_PERCENT, "% of a core");
            else
                verdict.info(what, *cost, "% of a core");
        }
    }

    if (flooding) {
        verdict.note(fmt::format(
            "a page command during 100 MB output floods, repeated until {} answers came back (goal: 99 % of the "
            "answers <= {:.0f} ms; the slowest shown); judged alone: no other program carries this output to a page, "
            "so the load average beside it decides as much as the code",
            ANSWERS_WANTED, ANSWER_TARGET_MS));
        for (bool forwarding : {false, true}) {
            const std::string name = forwarding ? "forwarding page" : "lean page";
            auto report = flood(forwarding);
            if (!report || report->contains("error")) {
                verdict.not_measured(name + ", answer p99 during the flood",
                                     report ? report->dump() : std::string("no report"));
                continue;
            }
            const auto& r = *report;
            const uint64_t floods = r["floods"].get<uint64_t>();
            verdict.require(name + " heard all 100 MB of each flood",
                            r["heard"].get<uint64_t>() == floods * FLOOD_BYTES);
            verdict.info(name + ", floods", static_cast<double>(floods), "");
            verdict.info(name + ", answers during the floods", r["pings"].get<double>(), "");
            if (r["pings"].get<double>() < ANSWERS_WANTED)
                verdict.not_measured(name + ", answer p99 during the flood",
                                     "too few answers for a 99th percentile apart from the slowest");
            else
                verdict.at_most(name + ", answer p99 during the flood", r["p99_ms"].get<double>(), ANSWER_TARGET_MS,
                                "ms");
            verdict.info(name + ", answer median", r["median_ms"].get<double>(), "ms");
            verdict.info(name + ", slowest answer during the floods", r["max_ms"].get<double>(), "ms");
            verdict.info(name + ", one flood, start to end (mean)", r["flood_ms"].get<double>(), "ms");
        }
    }
    return verdict.finish();
}
