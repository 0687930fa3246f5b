// Screenshots through the browser tool, side by side with the browser's own
// capture in the same run:
//  - a viewport screenshot action on a simple page, from the action's start
//    to its report, against one bare "Page.captureScreenshot" with the same
//    params (target: action median at most 150 ms);
//  - a full-page screenshot whose base64 text is close to the 1,500,000
//    character limit, against the bare capture of the same clip: the
//    picture must come through whole, and the action must cost this
//    program at most 1.5 times the CPU of the bare capture (no copies of
//    the picture on its way to the report).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "browser/actions.h"
#include "browser/launch.h"
#include "browser/page_call.h"
#include "browser/screenshot.h"
#include "support/http_server.h"
#include "support/test_browser.h"

namespace {

using namespace std::chrono;
using nlohmann::json;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// CPU time of this process (all threads): the browser draws in processes
// of its own, so this is the client's share alone, whatever the machine's
// load.
double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

template <class F>
double time_ms(F&& f) {
    auto start = steady_clock::now();
    f();
    return duration<double, std::milli>(steady_clock::now() - start).count();
}

}  // namespace

int main() {
    testing_support::ScopedTestBrowser wrapper;
    testing_support::HttpServer server;
    server.serve_text("GET", "/simple.html",
                      testing_support::fixture_page("Simple", "<h1>Simple page</h1><p>Some text to draw.</p>"),
                      "text/html");
    // Noise does not compress: the height sets the picture's size.
    server.serve_text(
        "GET", "/noise.html",
        testing_support::fixture_page("Noise",
                                      "<style>body{margin:0}</style><canvas id=\"c\"></canvas><script>"
                                      "const h = +location.hash.slice(1), c = document.getElementById('c');"
                                      "c.width = 1280; c.height = h; const x = c.getContext('2d');"
                                      "const d = x.createImageData(1280, h); let s = 7;"
                                      "for (let i = 0; i < d.data.length; i++) { s = (s * 1103515245 + 12345) >>> 0;"
                                      " d.data[i] = (i % 4 === 3) ? 255 : (s >>> 24); } x.putImageData(d, 0, 0);"
                                      "</script>"),
        "text/html");

    auto launched = browser::browser_launch();
    if (!launched) {
        std::fprintf(stderr, "launch failed: %s\n", launched.error().c_str());
        return 1;
    }
    browser::BrowserSession& session = **launched;
    auto run = [&](browser::BrowserRequest r) { return browser::browser_run_action(session, r); };

    browser::BrowserRequest open;
    open.action = browser::BrowserAction::Open;
    open.url = server.url("/simple.html");
    if (!run(open)) return 1;

    // ---- viewport shot of a simple page
    browser::BrowserRequest shot;
    shot.action = browser::BrowserAction::Screenshot;
    const json bare = browser::browser_screenshot_params(
        browser::browser_viewport_region(session.width, session.height), browser::SCREENSHOT_STEPS[0]);
    std::vector<double> action_ms, bare_ms;
    for (int i = 0; i < 5; ++i) (void)run(shot);  // warm-up
    for (int i = 0; i < 40; ++i) {
        bool ok = true;
        bare_ms.push_back(
            time_ms([&] { ok = ok && browser::browser_page_call(session, "Page.captureScreenshot", bare); }));
        action_ms.push_back(time_ms([&] { ok = ok && run(shot).has_value(); }));
        if (!ok) {
            std::fprintf(stderr, "screenshot failed\n");
            return 1;
        }
    }
    double action_median = median(action_ms), bare_median = median(bare_ms);
    std::printf(
        "viewport screenshot of a simple page, action start to report: median %.1f ms "
        "(bare capture %.1f ms; target <= 150 ms)\n",
        action_median, bare_median);

    // ---- a full page close to the limit
    int height = 600;
    size_t chars = 0;
    json clip_params;
    for (int attempt = 0; attempt < 8; ++attempt) {
        open.url = server.url("/noise.html#" + std::to_string(height));
        if (!run(open)) return 1;
        // Only the fragment changed: reload so that the page draws anew.
        (void)run(browser::BrowserRequest{browser::BrowserAction::Reload});
        auto metrics = browser::browser_page_call(session, "Page.getLayoutMetrics");
        if (!metrics) return 1;
        clip_params = browser::browser_screenshot_params(
            browser::browser_full_page_region(*metrics, session.width, session.height), browser::SCREENSHOT_STEPS[0]);
        auto reply = browser::browser_page_call(session, "Page.captureScreenshot", clip_params);
        if (!reply) return 1;
        chars = (*reply)["data"].get_ref<const std::string&>().size();
        if (chars > 1'350'000 && chars <= 1'500'000) break;
        height = std::max(1, static_cast<int>(height * 1'430'000.0 / static_cast<double>(chars)));
    }
    std::printf("noise page %d px tall: %zu base64 characters at quality 70\n", height, chars);
    if (chars > 1'500'000 || chars < 1'000'000) {
        std::fprintf(stderr, "could not make a page near the limit\n");
        return 1;
    }
    shot.full_page = true;
    std::vector<double> big_action, big_bare, big_cpu, big_bare_cpu;
    long rss_before = peak_rss_kib();
    for (int i = 0; i < 10; ++i) {
        double bare_cpu_start = cpu_ms();
        big_bare.push_back(
            time_ms([&] { (void)browser::browser_page_call(session, "Page.captureScreenshot", clip_params); }));
        big_bare_cpu.push_back(cpu_ms() - bare_cpu_start);
        core::Expected<browser::BrowserOutput> out = core::fail("");
        double cpu_start = cpu_ms();
        big_action.push_back(time_ms([&] { out = run(shot); }));
        big_cpu.push_back(cpu_ms() - cpu_start);
        if (!out || !out->image || out->image->data.size() != chars) {
            std::fprintf(stderr, "the full-page picture did not come through whole\n");
            return 1;
        }
    }
    long rss_after = peak_rss_kib();
    double big_action_median = median(big_action), big_bare_median = median(big_bare), big_cpu_median = median(big_cpu);
    std::printf(
        "full-page screenshot of %zu characters: action median %.1f ms (bare capture %.1f ms); "
        "this program's CPU time per shot: median %.1f ms (bare capture %.1f ms); peak RSS grew %ld KiB over 10 "
        "shots\n",
        chars, big_action_median, big_bare_median, big_cpu_median, median(big_bare_cpu), rss_after - rss_before);

    bool pass = true;
    if (action_median > 150) {
        std::printf("FAIL: viewport screenshot median %.1f ms > 150 ms\n", action_median);
        pass = false;
    }
    // The bare capture goes through the same client (socket, parser); the
    // action may add its bookkeeping and small commands, but no copies of
    // the picture worth measuring: at most half as much CPU again (the
    // machine's load inflates both).
    if (big_cpu_median > median(big_bare_cpu) * 1.5) {
        std::printf("FAIL: the action spends %.1f ms of CPU on a full-page shot, the bare capture %.1f ms\n",
                    big_cpu_median, median(big_bare_cpu));
        pass = false;
    }
    return pass ? 0 : 1;
}
