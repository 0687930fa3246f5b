// The file loads of a workspace page in one browser session (a one-off
// measurement, not a timed test):
//  - 100 images of 30 MB asked for at once: this program's peak resident
//    memory over its idle size (target at most 300 MiB), its resident memory
//    once they are done (at most 64 MiB over idle), and a text call made
//    while they load (target: it answers within the tool's usual 30-second
//    limit; its time is shown);
//  - 20 such images on a fresh page, loaded through this program (each
//    judged and served from the descriptor that was judged) and by the
//    browser's own file loader with the interception off, in turn: this
//    program's processor time per image against that of `base64` reading
//    the same file and writing it encoded into a pipe (the least any server
//    of these bodies does), run in the same rounds: at most 3 times (2.06
//    measured: the body also goes into a DevTools message; the 100 ms once
//    asked is shown, not judged); and the time until every image has loaded
//    beside the browser's own (shown: the browser takes each body as one
//    DevTools message of 40 MB of base64 and decodes it on one thread, which
//    no serving of ours can shorten).
// The image is a PNG of one pixel padded to 30 MB, so that the figures are
// those of the bytes and not of decoding.
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "browser/cdp.h"
#include "browser/driver.h"
#include "browser/file_loads.h"
#include "browser/serve_budget.h"
#include "browser/session.h"
#include "side_by_side.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kKey = "bench#file-loads";
constexpr size_t kImageBytes = 30'000'000;
// This program's processor time per image / base64's, median of rounds.
constexpr double kCpuGoal = 3.0;

void put32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void put_chunk(std::ofstream& out, const char* type, std::string_view data) {
    std::string head, tail;
    put32(head, static_cast<uint32_t>(data.size()));
    head.append(type, 4);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    put32(tail, static_cast<uint32_t>(crc));
    out << head << data << tail;
}

// A one-pixel PNG padded to `size` bytes with a chunk decoders skip.
bool write_png(const std::string& path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out << "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, 1);
    put32(header, 1);
    header += std::string("\x08\x02\x00\x00\x00", 5);
    put_chunk(out, "IHDR", header);
    const std::string row("\0\x40\x40\x40", 4);
    std::string packed(compressBound(row.size()), '\0');
    uLongf packed_size = packed.size();
    if (compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(row.data()),
                 row.size()) != Z_OK)
        return false;
    packed.resize(packed_size);
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "quLt", std::string(size - (8 + 25 + 12 + packed.size() + 12 + 12), '\0'));
    put_chunk(out, "IEND", "");
    return bool(out.flush()) && std::filesystem::file_size(path) == size;
}

// `load(n, tag)` adds n images of big.png at once, each removed once it
// has loaded, and settles with how many failed.
const char* kGallery = "<script>window.load = (n, tag) => new Promise(done => { let left = n, failed = 0;"
                       "for (let i = 0; i < n; i++) { const im = document.createElement('img');"
                       "const end = ok => { if (!ok) failed++; im.remove(); if (--left === 0) done(failed); };"
                       "im.onload = () => end(true); im.onerror = () => end(false);"
                       "im.src = 'big.png?' + tag + '-' + i; document.body.append(im); } });</script>";

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Processor time of this process so far, every thread, user and system.
double cpu_ms() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(use.ru_utime) + ms(use.ru_stime);
}

}  // namespace

int main() {
    testing_support::ScopedTestBrowser wrapper;
    bench::Verdict verdict("file loads of a workspace page");
    testing_support::TempDir base;
    const std::string ws = std::filesystem::canonical(base.path()).string();
    base.write("blank.html", testing_support::fixture_page("Blank", ""));
    base.write("gallery.html", testing_support::fixture_page("Gallery", kGallery));
    verdict.require("a 30 MB image was written", write_png(ws + "/big.png", kImageBytes));
    // The test limits of a browser: a page of gigabytes is waited for.
    auto env = browser::production_driver_env(core::Handle(std::make_shared<browser::BrowserProcesses>()),
                                              testing_support::kTestBrowserLimits);
    browser::BrowserSessions sessions(env);
    core::StopSignal stop;
    auto call = [&](browser::BrowserAction action, const std::string& file = "", uint64_t timeout = 600) {
        browser::BrowserRequest request;
        request.action = action;
        request.session_key = kKey;
        request.url = file.empty() ? "" : "file://" + ws + "/" + file;
        request.folders = {ws, {}};
        request.timeout = timeout;
        auto out = browser::browser_run_tool(sessions, request, stop);
        if (!out) std::fprintf(stderr, "%s: %s\n", file.c_str(), out.error().c_str());
        return out;
    };
    auto session = [&] { return sessions.find(kKey)->session.get(); };
    auto start_load = [&](int n, const std::string& tag) {
        return browser::cdp_start(*session()->connection, "Runtime.evaluate", session()->page_session_id,
                                  {{"expression", "load(" + std::to_string(n) + ", '" + tag + "')"},
                                   {"awaitPromise", true},
                                   {"returnByValue", true}});
    };
    // How many failed, or -1 when the page never said.
    auto finish_load = [&](core::Expected<browser::CdpStarted>& started) -> int {
        if (!started) return -1;
        auto& connection = *session()->connection;
        auto reply = browser::cdp_wait(connection, "Runtime.evaluate", *started, *connection.clock,
                                       connection.clock->now() + 10min);
        if (!reply) return -1;
        return (*reply)["result"].value("value", -1);
    };

    // 1. A hundred at once, with a call in the middle.
    bool opened = call(browser::BrowserAction::Open, "blank.html").has_value();
    verdict.require("the blank page opened", opened);
    const bench::MemoryUse idle = bench::memory_use();
    verdict.memory("this program idle, its browser open", idle);
    opened = opened && call(browser::BrowserAction::Open, "gallery.html").has_value();
    verdict.require("the gallery opened", opened);
    reset_peak();
    if (opened) {
        auto started = start_load(100, "m");
        bool answered = false;
        const double call_ms = bench::time_ms(
            [&] { answered = call(browser::BrowserAction::Text, "", browser::BrowserRequest{}.timeout).has_value(); });
        const int failed = finish_load(started);
        verdict.require("every one of the 100 images loaded or failed", failed >= 0);
        verdict.info("images of the 100 that failed", failed, "");
        const bench::MemoryUse peak = bench::memory_use();
        verdict.at_most("peak resident memory over idle, 100 images of 30 MB", (peak.peak_kib - idle.rss_kib) / 1024.0,
                        300, "MiB");
        verdict.require("a text call during the loads answered within its usual limit", answered);
        verdict.info("that text call, start to answer", call_ms, "ms");
        auto& budget = browser::browser_serve_budget();
        (void)testing_support::wait_for([&] { return budget.held() == 0 && budget.running() == 0; });
        const bench::MemoryUse after = bench::memory_use();
        verdict.memory("this program after the 100 images", after);
        verdict.at_most("resident memory over idle once they are done", (after.rss_kib - idle.rss_kib) / 1024.0, 64,
                        "MiB");
    }

    // 2. Twenty, through this program and by the browser alone, in turn.
    bench::Rounds rounds;
    int round = 0;
    bool all_loaded = true, peer_encoded = true;
    bench::Samples cpu_per_image, base64_cpu;
    // Each round on a fresh page, so that the browser holds none of the
    // last round's images.
    auto timed = [&](const std::string& tag) {
        all_loaded = call(browser::BrowserAction::Open, "gallery.html").has_value() && all_loaded;
        const double cpu_before = cpu_ms();
        auto started = start_load(20, tag + std::to_string(round++));
        auto out = bench::Samples{bench::time_ms([&] { all_loaded = finish_load(started) == 0 && all_loaded; })};
        if (tag == "ours") cpu_per_image.push_back((cpu_ms() - cpu_before) / 20);
        return out;
    };
    if (opened) {
        rounds.add_samples("through this program", [&] { return timed("ours"); });
        rounds.add_samples("the browser's own file loader", [&] {
            auto& connection = *session()->connection;
            (void)browser::cdp_call(connection, "Fetch.disable", std::nullopt, json::object());
            auto out = timed("peer");
            (void)browser::cdp_call(connection, "Fetch.enable", std::nullopt, browser::browser_file_load_patterns());
            return out;
        });
        rounds.add_samples("base64 of the image into a pipe (processor time)", [&] {
            const bench::RunResult r = bench::run({"base64", "-w0", ws + "/big.png"}, true);
            peer_encoded = r.status == 0 && r.out.size() == (kImageBytes + 2) / 3 * 4 && peer_encoded;
            base64_cpu.push_back(r.cpu_ms);
            return bench::Samples{r.cpu_ms};
        });
        rounds.run(5);
        cpu_per_image.erase(cpu_per_image.begin());  // the warm-up round's
        base64_cpu.erase(base64_cpu.begin());
        rounds.print();
        verdict.require("every image of every round loaded", all_loaded);
        verdict.require("base64 encoded the whole image every round", peer_encoded);
        verdict.versus("this program's processor time per image of 30 MB", "base64 of the same file into a pipe",
                       cpu_per_image, base64_cpu, kCpuGoal);
        verdict.info_within("this program's processor time per image of 30 MB, median", bench::median(cpu_per_image),
                            100, "ms");
        verdict.info("20 images of 30 MB until all have loaded, through this program, median",
                     rounds.median("through this program"), "ms");
        verdict.info("the same by the browser's own file loader, median",
                     rounds.median("the browser's own file loader"), "ms");
    }

    (void)call(browser::BrowserAction::Close);
    (void)browser::browser_wait_cleanups(10s);
    return verdict.finish();
}
