// Overhead of the main road: from the poll's answer carrying a read_file call
// (mode "auto") to the result POST arriving at a loopback fake service.
//
// Peer: the same exchange with no bridge around it, one thread with the
// same HTTP client: GET the poll, parse it, read the file, POST a result
// body (the least any client of this service does per call). Both sides are
// timed by the fake service's own arrival times, so they are measured alike.
//
// Goals: warm, one call at a time, ours and the peer's in turn (A B A B),
// both in this process: the median of the pairs' ratios at most 2 (our
// median is shown beside the 1 ms once asked of it, not judged: a busy
// machine decides an absolute time as much as the code). First call, ours
// and the peer's each in a fresh process of this program, in turn: the
// median of the pairs' ratios at most 2. Then 15,000 calls in rounds of
// 5,000, in bursts of 100, after which threads and descriptors are back
// where they were and neither the memory the allocator hands out nor
// private memory keeps growing.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/approvals.h"
#include "bridge/device_store.h"
#include "bridge/loop.h"
#include "bridge/runner.h"
#include "bridge/status.h"
#include "core/json.h"
#include "core/runtime.h"
#include "side_by_side.h"
#include "support/fake_api.h"
#include "support/temp_dir.h"
#include "tools/memory.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeApi;

constexpr double GOAL_RATIO = 2;
constexpr double FORMER_MEDIAN_MS = 1;
constexpr int WARM_ROUNDS = 1000;
constexpr int FRESH_ROUNDS = 30;
constexpr int BURST = 100;
// Growth allowed from the second to the third round of 5,000 calls. Memory
// in use (all arenas): 256 KiB, so that anything of 50 bytes kept per call
// shows; the allocator's own caches move it by some 30 KiB a round.
// Private memory: 2 MiB.
constexpr double HEAP_GROWTH_KIB = 256;
constexpr double ROUND_GROWTH_KIB = 2048;
// Sockets the HTTP clients may hold between requests, more than at the
// start at most: each kept handle has its wake-up pair and may keep a
// connection open, whose other end the fake service in this process holds;
// the bridge's client keeps up to four idle beside the poll's, the peer's
// one.
constexpr double KEPT_SOCKETS = 4 * (5 + 1);

size_t count_entries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

struct Descriptors {
    size_t sockets = 0;
    size_t others = 0;
};

Descriptors count_descriptors() {
    Descriptors n;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return n;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[64] = {0};
        ssize_t len = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
        if (len > 0 && std::string_view(target, static_cast<size_t>(len)).starts_with("socket:"))
            ++n.sockets;
        else
            ++n.others;
    }
    closedir(d);
    return n;
}

long heap_in_use_kib() {
    struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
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

        m_env.api_base = m_api.base();
        m_env.client = std::make_shared<core::http::Client>(core::http::Options{40s, "quelt-agent/0.6.3", {}});
        auto approvals = std::make_shared<bridge::Approvals>();
        approvals->set_mode("bench", bridge::ApprovalMode::Auto);
        m_env.approvals.set(approvals);
        m_env.status.set(std::make_shared<bridge::Status>());
        m_env.device_store.set(std::make_shared<bridge::DeviceStore>(workspace + "/device.json",
                                                                     bridge::Device{"bench", "bench"}, "secret"));
        m_env.running.set(std::make_shared<bridge::RunningChats>());
        m_env.memory_locks.set(std::make_shared<tools::MemoryLocks>());
        // The program's own seams (a task per call), but for the page and
        // the desktop, which this harness has not.
        bridge::set_production_seams(m_env);
        m_env.emit = [](const std::string&, const core::OrderedJson&) {};
        m_env.notify = [](notify::NotifyRequest) {};
        m_env.stop = m_stop.get_token();
        m_loop = std::jthread([this] { bridge::bridge_loop(m_env); });
        // The loop's first poll is held open: it is ready to take calls.
        m_api.wait_count("GET", "/bridge/poll", 1, 30s);
    }
    ~Product() {
        m_stop.request_stop();
        m_api.release_held();
    }

    // Serves `n` calls, one per poll (a burst: the loop polls again while a
    // call runs); their latencies.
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
    bridge::Env m_env;
    std::stop_source m_stop;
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
            auto poll = m_client.send({"GET", m_api.base() + "/bridge/poll", auth, std::nullopt});
            if (!poll) std::exit(2);
            auto call = core::Json::parse(poll->body)["call"];
            std::ifstream in(call["workspace"].get<std::string>() + "/" + call["args"]["path"].get<std::string>());
            std::stringstream text;
            text << in.rdbuf();
            core::Json result = {{"call_id", call["id"]},
                                 {"kind", "read_file"},
                                 {"output", text.str()},
                                 {"status", "ok"},
                                 {"tool", call["tool"]}};
            auto headers = auth;
            headers.emplace_back("Content-Type", "application/json");
            if (!m_client.send({"POST", m_api.base() + "/bridge/result", headers, result.dump()})) std::exit(2);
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
    // Warm-up, with a burst so that the clients keep what they keep.
    product.serve(BURST);
    peer.serve(BURST);
    size_t threads0 = count_entries("/proc/self/task");
    Descriptors fds0 = count_descriptors();

    const std::string warm_ours = "bridge loop + runner, warm, one call at a time";
    const std::string warm_peer = "bare client loop, warm";
    bench::Rounds warm;
    warm.add_samples(warm_ours, [&] { return product.serve(1); });
    warm.add_samples(warm_peer, [&] { return peer.serve(1); });
    warm.run(WARM_ROUNDS, 10);
    warm.print();

    const std::string first_ours = "bridge, first call of a fresh process";
    const std::string first_peer = "bare client, first call of a fresh process";
    bench::Rounds first;
    first.add_samples(first_ours, [&] { return bench::Samples{fresh.once("bridge")}; });
    first.add_samples(first_peer, [&] { return bench::Samples{fresh.once("peer")}; });
    first.run(FRESH_ROUNDS, 1);
    first.print();

    verdict.versus("poll answer to result POST, warm", "bare client loop, same HTTP client", warm[warm_ours],
                   warm[warm_peer], GOAL_RATIO);
    verdict.info_within("median, warm", warm.median(warm_ours), FORMER_MEDIAN_MS, "ms");
    verdict.versus("poll answer to result POST, first call of a fresh process",
                   "bare client loop, first call of a fresh process", first[first_ours], first[first_peer], GOAL_RATIO);
    verdict.info("p99, warm", warm.p99(warm_ours), "ms");
    verdict.info("bare client loop, median", warm.median(warm_peer), "ms");

    // Memory is judged between rounds of equal size.
    long previous = 0, previous_heap = 0;
    double last_growth = 0, last_heap_growth = 0;
    for (int round = 1; round <= 3; ++round) {
        for (int i = 0; i < 5000 / BURST; ++i) product.serve(BURST);
        // Idle threads of the blocking pool end after 10 seconds, all but
        // the last: each round is measured with the pool at that one, so
        // that no round counts the stacks of threads about to end.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while ((count_entries("/proc/self/task") > threads0 || core::blocking_pool_threads() > 1) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        malloc_trim(0);  // free pages the allocator kept, so private memory shows live memory
        long uss = bench::memory_use().uss_kib, heap = heap_in_use_kib();
        if (previous) last_growth = static_cast<double>(uss - previous);
        if (previous_heap) last_heap_growth = static_cast<double>(heap - previous_heap);
        Descriptors fds = count_descriptors();
        std::printf("  after round %d of 5,000 calls: threads %zu (start %zu), descriptors %zu + %zu sockets "
                    "(start %zu + %zu), in use %ld KiB (%+ld), private %ld KiB (%+ld)\n",
                    round, count_entries("/proc/self/task"), threads0, fds.others, fds.sockets, fds0.others,
                    fds0.sockets, heap, previous_heap ? heap - previous_heap : 0L, uss, previous ? uss - previous : 0L);
        previous = uss;
        previous_heap = heap;
    }
    Descriptors fds = count_descriptors();
    verdict.at_most("threads after 15,000 calls, above the start",
                    static_cast<double>(count_entries("/proc/self/task")) - static_cast<double>(threads0), 0,
                    "threads");
    verdict.at_most("descriptors other than sockets after 15,000 calls, above the start",
                    static_cast<double>(fds.others) - static_cast<double>(fds0.others), 0, "descriptors");
    verdict.at_most("sockets after 15,000 calls, above the start (kept connections)",
                    static_cast<double>(fds.sockets) - static_cast<double>(fds0.sockets), KEPT_SOCKETS, "sockets");
    verdict.at_most("memory in use growth, third round of 5,000 over the second", last_heap_growth, HEAP_GROWTH_KIB,
                    "KiB");
    verdict.at_most("private memory growth, third round of 5,000 over the second", last_growth, ROUND_GROWTH_KIB,
                    "KiB");
    verdict.memory("this process after 15,000 calls", bench::memory_use());
    return verdict.finish();
}
