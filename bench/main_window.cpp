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
//    forwards every event (a DOM event and a copy kept per chunk). Target:
//    no answer slower than 100 ms, for both pages.
//
// Prints the figures; exits 1 when a target is missed, 2 when it cannot run.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/config.h"
#include "app/pages.h"
#include "core/json.h"
#include "core/runtime.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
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

// CPU seconds (user + system) the process `pid` has used so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // Fields from the state (3rd) on: utime is the 14th, stime the 15th.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The web processes among this process's descendants.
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
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto open = text.find('('), close = text.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            std::string state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            if (ppid != parent) continue;
            parents.push_back(pid);
            if (text.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) out.push_back(pid);
        }
        closedir(proc);
    }
    return out;
}

double web_cpu_seconds() {
    double total = 0;
    for (pid_t p : web_processes()) total += cpu_seconds(p);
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

// The page: hears the output, calls "ping" every 20 ms while "flood" runs
// and reports how long each answer took.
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
  const started = performance.now();
  await api.invoke('flood', {});
  const flood_ms = performance.now() - started;
  // The answer may overtake output still on its way (other threads emit it).
  while (heard < )" +
           std::to_string(FLOOD_BYTES) + R"() await new Promise((r) => setTimeout(r, 20));
  running = false;
  await pinger;
  times.sort((a, b) => a - b);
  await api.invoke('report', { heard, flood_ms, pings: times.length,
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
    bool ok = true;

    if (waiting) {
        std::printf(
            "A page that only waits: web process CPU, %% of one core over %lld s (target <= %.0f %% for index.html)\n",
            static_cast<long long>(CPU_WINDOW.count()), CPU_TARGET_PERCENT);
        const std::pair<const char*, bool> pages[] = {
            {"index.html", true}, {"index.html#offline", true}, {"error.html#offline", false}};
        for (const auto& [page, targeted] : pages) {
            auto cost = waiting_cost(page);
            if (!cost) {
                std::printf("  %-22s could not be measured\n", page);
                ok = false;
                continue;
            }
            const bool missed = targeted && *cost > CPU_TARGET_PERCENT;
            std::printf("  %-22s %6.1f %%%s\n", page, *cost, missed ? "  MISSED" : "");
            if (missed) ok = false;
        }
        std::fflush(stdout);
    }

    if (flooding) {
        std::printf("A page command during a 100 MB output flood (target: every answer <= %.0f ms)\n",
                    ANSWER_TARGET_MS);
        for (bool forwarding : {false, true}) {
            const char* name = forwarding ? "forwarding page" : "lean page";
            auto report = flood(forwarding);
            if (!report || report->contains("error")) {
                std::printf("  %-16s failed: %s\n", name, report ? report->dump().c_str() : "no report");
                ok = false;
                continue;
            }
            const auto& r = *report;
            const double max_ms = r["max_ms"].get<double>();
            const bool missed = max_ms > ANSWER_TARGET_MS || r["heard"].get<uint64_t>() != FLOOD_BYTES;
            std::printf(
                "  %-16s flood %7.0f ms, %4d answers: median %5.1f ms, p99 %5.1f ms, max %5.1f ms, heard %llu bytes%s\n",
                name, r["flood_ms"].get<double>(), r["pings"].get<int>(), r["median_ms"].get<double>(),
                r["p99_ms"].get<double>(), max_ms, static_cast<unsigned long long>(r["heard"].get<uint64_t>()),
                missed ? "  MISSED" : "");
            std::fflush(stdout);
            if (missed) ok = false;
        }
    }
    return ok ? 0 : 1;
}
