// Overhead of the main road: from the poll's answer carrying a read_file call
// (mode "auto") to the result POST arriving at a loopback fake service, over
// 1,000 calls; then 10,000 calls in a row to check that threads, descriptors
// and memory come back to where they were.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <malloc.h>

#include "bridge/approvals.h"
#include "bridge/loop.h"
#include "bridge/runner.h"
#include "bridge/status.h"
#include "support/fake_api.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

size_t count_entries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Serves `n` calls, one per poll, and returns per-call latencies.
std::vector<double> serve(int n, testing_support::FakeApi& api, const std::string& workspace) {
    std::vector<testing_support::FakeResponse> script;
    for (int i = 0; i < n; ++i) {
        std::string body = R"({"call":{"id":"c)" + std::to_string(i) +
                           R"(","tool":"read_file","args":{"path":"a.txt"},"chat":"bench","workspace":")" +
                           workspace + R"("}})";
        script.push_back({200, body});
    }
    api.script("GET", "/bridge/poll", script);
    size_t results_before = api.count("POST", "/bridge/result");
    size_t polls_before = api.count("GET", "/bridge/poll");
    api.release_held();  // the poll held open now takes the script
    api.wait_count("POST", "/bridge/result", results_before + n, 600s);
    auto polls = api.requests("GET", "/bridge/poll");
    auto results = api.requests("POST", "/bridge/result");
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        // The i-th scripted poll was answered at once on arrival.
        auto answered = polls.at(polls_before + i).at;
        std::string id = "\"call_id\":\"c" + std::to_string(i) + "\"";
        for (size_t r = results_before; r < results.size(); ++r) {
            if (results[r].body.find(id) != std::string::npos) {
                ms.push_back(std::chrono::duration<double, std::milli>(results[r].at - answered).count());
                break;
            }
        }
    }
    return ms;
}

}  // namespace

int main() {
    testing_support::TempDir dir;
    dir.write("a.txt", "hello\nworld\n");
    testing_support::FakeApi api;
    api.set_default("POST", "/bridge/result", {200, "{}"});
    api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});

    auto client = std::make_shared<core::http::Client>(core::http::Options{40s, "quelt-agent/0.6.3", {}});
    bridge::RunnerEnv renv;
    renv.api_base = api.base();
    renv.client = client;
    renv.approvals = std::make_shared<bridge::Approvals>();
    renv.approvals->set_mode("bench", bridge::ApprovalMode::Auto);
    renv.emit = [](const std::string&, const core::OrderedJson&) {};
    renv.notify_approval = [](const std::string&) {};

    bridge::BridgeEnv env;
    env.api_base = api.base();
    env.client = client;
    env.status = std::make_shared<bridge::Status>();
    env.device_token = [] { return std::optional<std::string>("secret"); };
    env.device_forget = [] {};
    env.notify = [](notify::NotifyKind) {};
    env.emit = [](const std::string&, const core::OrderedJson&) {};
    env.start_call = [renv](std::string secret, tools::Call call) {
        bridge::start_call_task(renv, std::move(secret), std::move(call));
    };
    std::jthread loop([env](std::stop_token st) { bridge::bridge_loop(env, st); });

    auto warm = serve(100, api, dir.path());
    size_t threads0 = count_entries("/proc/self/task"), fds0 = count_entries("/proc/self/fd");
    long rss0 = rss_kib();

    auto ms = serve(1000, api, dir.path());
    std::sort(ms.begin(), ms.end());
    std::printf("poll answer -> result POST over %zu calls: median %.2f ms, p90 %.2f ms, max %.2f ms\n", ms.size(),
                ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());

    // The fake service lives in this process and keeps every request, so
    // growth is judged between rounds of equal size, not from the start.
    long previous = 0;
    for (int round = 1; round <= 3; ++round) {
        serve(5000, api, dir.path());
        api.forget_requests();
        for (int i = 0; i < 200 && count_entries("/proc/self/task") > threads0 + 2; ++i)
            std::this_thread::sleep_for(10ms);
        malloc_trim(0);  // free pages the allocator kept, so RSS shows live memory
        long rss = rss_kib();
        std::printf("after round %d of 5,000 calls: threads %zu (start %zu), descriptors %zu (start %zu), RSS %ld KiB (%+ld)\n",
                    round, count_entries("/proc/self/task"), threads0, count_entries("/proc/self/fd"), fds0, rss,
                    previous ? rss - previous : rss - rss0);
        previous = rss;
    }
    loop.request_stop();
    api.release_held();
    return 0;
}
