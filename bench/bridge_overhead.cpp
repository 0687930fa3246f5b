// Overhead of the main road: from the poll's answer carrying a read_file call
// (mode "auto") to the result POST arriving at a loopback fake service.
// Target: median at most 5 ms over 1,000 calls, and the first call of a
// fresh process within the same 5 ms; then 15,000 calls in rounds of 5,000
// after which threads and descriptors are back where they were and neither
// the memory the allocator hands out nor resident memory keeps growing.
//
// Peer, in blocks of 100 calls in turn with ours: the same exchange with no
// bridge around it, one thread with the same HTTP client: GET the poll,
// parse it, read the file, POST a result body (the least any client of this
// service does per call). Both sides are timed by the fake service's own
// arrival times, so they are measured alike.
#include <dirent.h>
#include <malloc.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/approvals.h"
#include "bridge/loop.h"
#include "bridge/runner.h"
#include "bridge/status.h"
#include "core/json.h"
#include "side_by_side.h"
#include "support/fake_api.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeApi;

constexpr double TARGET_MEDIAN_MS = 5;
constexpr int BLOCK = 100;
constexpr int BLOCKS = 10;
// Growth allowed from the second to the third round of 5,000 calls. Memory
// in use (all arenas): 256 KiB, so that anything of 50 bytes kept per call
// shows; the allocator's own caches move it by some 30 KiB a round.
// Resident memory: 2 MiB.
constexpr double HEAP_GROWTH_KIB = 256;
constexpr double ROUND_GROWTH_KIB = 2048;

size_t count_entries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

long heap_in_use_kib() {
    struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

std::string call_body(const std::string& id, const std::string& workspace) {
    return R"({"call":{"id":")" + id + R"(","tool":"read_file","args":{"path":"a.txt"},"chat":"bench","workspace":")" +
           workspace + R"("}})";
}

// Latencies of calls c{first}..c{first+n-1}: the arrival of the poll that
// carried each, to the arrival of its result.
bench::Samples latencies(const FakeApi& api, size_t polls_before, size_t results_before, int first, int n) {
    auto polls = api.requests("GET", "/bridge/poll");
    auto results = api.requests("POST", "/bridge/result");
    bench::Samples ms;
    for (int i = 0; i < n; ++i) {
        auto answered = polls.at(polls_before + static_cast<size_t>(i)).at;
        std::string id = fmt::format("\"call_id\":\"c{}\"", first + i);
        for (size_t r = results_before; r < results.size(); ++r) {
            if (results[r].body.find(id) != std::string::npos) {
                ms.push_back(std::chrono::duration<double, std::milli>(results[r].at - answered).count());
                break;
            }
        }
    }
    if (ms.size() != static_cast<size_t>(n)) {
        std::fprintf(stderr, "only %zu of %d results arrived\n", ms.size(), n);
        std::exit(2);
    }
    return ms;
}

// The product: the real bridge loop and runner against `api`.
class Product {
public:
    explicit Product(const std::string& workspace) : m_workspace(workspace) {
        m_api.set_default("POST", "/bridge/result", {200, "{}"});
        m_api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});

        auto client = std::make_shared<core::http::Client>(core::http::Options{40s, "quelt-agent/0.6.3", {}});
        bridge::RunnerEnv renv;
        renv.api_base = m_api.base();
        renv.client = client;
        renv.approvals = std::make_shared<bridge::Approvals>();
        renv.approvals->set_mode("bench", bridge::ApprovalMode::Auto);
        renv.running = std::make_shared<bridge::RunningChats>();
        renv.emit = [](const std::string&, const core::OrderedJson&) {};
        renv.notify_approval = [](const std::string&) {};

        bridge::BridgeEnv env;
        env.api_base = m_api.base();
        env.client = client;
        env.status = std::make_shared<bridge::Status>();
        env.device_token = [] { return std::optional<std::string>("secret"); };
        env.device_forget = [] {};
        env.notify = [](notify::NotifyKind) {};
        env.emit = [](const std::string&, const core::OrderedJson&) {};
        env.start_call = [renv](std::string secret, tools::ToolCall call) {
            bridge::start_call_task(renv, std::move(secret), std::move(call));
        };
        m_loop = std::jthread([env](std::stop_token st) { bridge::bridge_loop(env, st); });
        // The loop's first poll is held open: it is ready to take calls.
        m_api.wait_count("GET", "/bridge/poll", 1, 30s);
    }
    ~Product() {
        m_loop.request_stop();
        m_api.release_held();
    }

    // Serves `n` calls, one per poll; their latencies.
    bench::Samples serve(int n) {
        std::vector<testing_support::FakeResponse> script;
        for (int i = 0; i < n; ++i) script.push_back({200, call_body(fmt::format("c{}", m_next + i), m_workspace)});
        m_api.script("GET", "/bridge/poll", script);
        size_t results_before = m_api.count("POST", "/bridge/result");
        size_t polls_before = m_api.count("GET", "/bridge/poll");
        m_api.release_held();  // the poll held open now takes the script
        if (!m_api.wait_count("POST", "/bridge/result", results_before + static_cast<size_t>(n), 600s)) std::exit(2);
        auto ms = latencies(m_api, polls_before, results_before, m_next, n);
        m_next += n;
        // Back to a held poll, so the loop rests while the peer runs.
        m_api.wait_count("GET", "/bridge/poll", polls_before + static_cast<size_t>(n) + 1, 30s);
        // The fake service lives in this process and keeps every request:
        // forgotten after each block, so that neither the records nor the
        // copies the latencies are read from grow large. Large short-lived
        // blocks raise glibc's dynamic mmap and trim thresholds, after which
        // every thread arena may keep megabytes of freed memory that
        // malloc_trim does not return, and resident memory then follows this
        // harness rather than the bridge.
        m_api.forget_requests();
        return ms;
    }

private:
    std::string m_workspace;
    FakeApi m_api;
    std::jthread m_loop;
    int m_next = 0;
};

// The peer: the same exchange by a bare client loop.
class Peer {
public:
    explicit Peer(const std::string& workspace) : m_workspace(workspace) {
        m_api.set_default("POST", "/bridge/result", {200, "{}"});
    }
    bench::Samples serve(int n) {
        std::vector<testing_support::FakeResponse> script;
        for (int i = 0; i < n; ++i) script.push_back({200, call_body(fmt::format("c{}", m_next + i), m_workspace)});
        m_api.script("GET", "/bridge/poll", script);
        size_t results_before = m_api.count("POST", "/bridge/result");
        size_t polls_before = m_api.count("GET", "/bridge/poll");
        const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer secret"}};
        for (int i = 0; i < n; ++i) {
            auto poll = m_client.fetch({"GET", m_api.base() + "/bridge/poll", auth, std::nullopt});
            if (!poll) std::exit(2);
            auto call = core::Json::parse(poll->body)["call"];
            std::ifstream in(call["workspace"].get<std::string>() + "/" + call["args"]["path"].get<std::string>());
            std::stringstream text;
            text << in.rdbuf();
            core::Json result = {{"call_id", call["id"]}, {"kind", "read_file"}, {"output", text.str()},
                                 {"status", "ok"}, {"tool", call["tool"]}};
            auto headers = auth;
            headers.emplace_back("Content-Type", "application/json");
            if (!m_client.fetch({"POST", m_api.base() + "/bridge/result", headers, result.dump()})) std::exit(2);
        }
        auto ms = latencies(m_api, polls_before, results_before, m_next, n);
        m_next += n;
        m_api.forget_requests();  // as Product::serve does
        return ms;
    }

private:
    std::string m_workspace;
    FakeApi m_api;
    core::http::Client m_client{core::http::Options{40s, "quelt-agent/0.6.3", {}}};
    int m_next = 0;
};

}  // namespace

int main(int argc, char** argv) {
    testing_support::TempDir dir;
    dir.write("a.txt", "hello\nworld\n");

    bench::Fresh fresh;
    fresh.add("bridge", [&](const bench::Args&) { return Product(dir.path()).serve(1).at(0); });
    fresh.add("peer", [&](const bench::Args&) { return Peer(dir.path()).serve(1).at(0); });
    if (auto code = fresh.serve(argc, argv)) return *code;

    bench::Verdict verdict("bridge overhead, poll answer to result POST, vs a bare client loop");
    Product product(dir.path());
    Peer peer(dir.path());
    product.serve(100);  // warm-up
    peer.serve(100);
    size_t threads0 = count_entries("/proc/self/task"), fds0 = count_entries("/proc/self/fd");

    bench::Rounds rounds;
    rounds.add_samples("bridge loop + runner, warm", [&] { return product.serve(BLOCK); });
    rounds.add_samples("bare client loop, warm", [&] { return peer.serve(BLOCK); });
    rounds.add_samples("bridge, first call of a fresh process", [&] { return bench::Samples{fresh.once("bridge")}; });
    rounds.add_samples("bare client, first call of a fresh process", [&] { return bench::Samples{fresh.once("peer")}; });
    rounds.run(BLOCKS, 0);
    rounds.print();
    double ours = rounds.median("bridge loop + runner, warm");
    verdict.at_most("median over 1,000 calls", ours, TARGET_MEDIAN_MS, "ms");
    verdict.at_most("median of first calls in fresh processes", rounds.median("bridge, first call of a fresh process"),
                    TARGET_MEDIAN_MS, "ms");
    verdict.info("p99 over 1,000 calls", rounds.p99("bridge loop + runner, warm"), "ms");
    verdict.info("bare client loop, median", rounds.median("bare client loop, warm"), "ms");
    verdict.info("bare client, first-call median", rounds.median("bare client, first call of a fresh process"), "ms");
    verdict.info("ratio bridge / bare client loop (medians)", ours / rounds.median("bare client loop, warm"), "");

    // Memory is judged between rounds of equal size.
    long previous = 0, previous_heap = 0;
    double last_growth = 0, last_heap_growth = 0;
    for (int round = 1; round <= 3; ++round) {
        for (int i = 0; i < 5000 / BLOCK; ++i) product.serve(BLOCK);
        // Runner threads end on their own just after posting, idle threads
        // of the blocking pool after 10 seconds.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (count_entries("/proc/self/task") > threads0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        malloc_trim(0);  // free pages the allocator kept, so RSS shows live memory
        long rss = rss_kib(), heap = heap_in_use_kib();
        if (previous) last_growth = static_cast<double>(rss - previous);
        if (previous_heap) last_heap_growth = static_cast<double>(heap - previous_heap);
        std::printf("  after round %d of 5,000 calls: threads %zu (start %zu), descriptors %zu (start %zu), "
                    "in use %ld KiB (%+ld), RSS %ld KiB (%+ld)\n",
                    round, count_entries("/proc/self/task"), threads0, count_entries("/proc/self/fd"), fds0, heap,
                    previous_heap ? heap - previous_heap : 0L, rss, previous ? rss - previous : 0L);
        previous = rss;
        previous_heap = heap;
    }
    verdict.at_most("threads after 15,000 calls, above the start", static_cast<double>(count_entries("/proc/self/task")) - static_cast<double>(threads0), 0, "threads");
    verdict.at_most("descriptors after 15,000 calls, above the start", static_cast<double>(count_entries("/proc/self/fd")) - static_cast<double>(fds0), 0, "descriptors");
    verdict.at_most("memory in use growth, third round of 5,000 over the second", last_heap_growth, HEAP_GROWTH_KIB,
                    "KiB");
    verdict.at_most("resident memory growth, third round of 5,000 over the second", last_growth, ROUND_GROWTH_KIB, "KiB");
    return verdict.finish();
}
