// Screenshots through the browser tool, in turn with the browser's own
// capture on the same page, both in this process through the same DevTools
// pipe (side_by_side.h):
//  - a viewport screenshot on a simple page beside one bare
//    "Page.captureScreenshot" with the same params, run back to back each
//    round: the median of the pairs' ratios at most 1.05, both for the
//    action alone (its start to its report) and for the whole call through
//    the tool's entry (its session lock and bounded run besides), which is
//    what a call costs. Shown beside them: the floor of this program's share
//    (the reply's size and the time to parse it) and the report's address
//    question alone, which the action asks while the picture is taken;
//  - a full-page screenshot whose base64 text is close to the 1,500,000
//    character limit, beside the bare capture of the same clip: the picture
//    comes through whole, and the action costs this program at most 1.5
//    times the CPU of the bare capture, pair by pair (no copies of the
//    picture on its way to the report; the browser draws in processes of
//    its own, so CPU time is the client's share whatever the load).
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "browser/actions.h"
#include "browser/driver.h"
#include "browser/eval.h"
#include "browser/page_call.h"
#include "browser/screenshot.h"
#include "side_by_side.h"
#include "support/http_server.h"
#include "support/test_browser.h"

namespace {

using nlohmann::json;

double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

template <class F>
double cpu_of(F&& f) {
    double start = cpu_ms();
    f();
    return cpu_ms() - start;
}

const char* const NOISE_BODY = "<style>body{margin:0}</style><canvas id=\"c\"></canvas><script>"
                               "const h = +location.hash.slice(1), c = document.getElementById('c');"
                               "c.width = 1280; c.height = h; const x = c.getContext('2d');"
                               "const d = x.createImageData(1280, h); let s = 7;"
                               "for (let i = 0; i < d.data.length; i++) { s = (s * 1103515245 + 12345) >>> 0;"
                               " d.data[i] = (i % 4 === 3) ? 255 : (s >>> 24); } x.putImageData(d, 0, 0);"
                               "</script>";

}  // namespace

int main() {
    testing_support::ScopedTestBrowser wrapper;
    testing_support::HttpServer server;
    server.serve_text("GET", "/simple.html",
                      testing_support::fixture_page("Simple", "<h1>Simple page</h1><p>Some text to draw.</p>"),
                      "text/html");
    // Noise does not compress: the canvas's height sets the picture's size.
    server.serve_text("GET", "/noise.html", testing_support::fixture_page("Noise", NOISE_BODY), "text/html");

    bench::Verdict verdict("browser screenshots");
    // The tool's sessions start the browser; the action and the bare capture
    // then use that session directly.
    browser::BrowserSessions sessions(
        browser::production_driver_env(core::Handle(std::make_shared<browser::BrowserProcesses>())));
    core::StopSignal tool_stop;
    browser::BrowserRequest open;
    open.action = browser::BrowserAction::Open;
    open.session_key = "bench";
    open.url = server.url("/simple.html");
    auto opened = browser::browser_run_tool(sessions, open, tool_stop);
    verdict.require("the browser started and the simple page opened", opened.has_value());
    if (!opened) return verdict.finish();
    browser::BrowserSession& session = *sessions.find("bench")->session;
    auto run = [&](browser::BrowserRequest r) { return browser::browser_run_action(session, r); };

    // ---- viewport shot of a simple page
    browser::BrowserRequest shot = open;
    shot.action = browser::BrowserAction::Screenshot;
    const json bare = browser::browser_screenshot_params(
        browser::browser_viewport_region(session.width, session.height), browser::SCREENSHOT_STEPS[0]);
    auto bare_capture = [&] { return browser::browser_page_call(session, "Page.captureScreenshot", bare); };
    bool viewport_ok = true;
    bench::Rounds viewport;
    viewport.add("screenshot action, viewport", [&] { viewport_ok = run(shot).has_value() && viewport_ok; });
    viewport.add("bare capture, viewport", [&] { viewport_ok = bare_capture().has_value() && viewport_ok; });
    viewport.add("screenshot through the tool's entry", [&] {
        viewport_ok = browser::browser_run_tool(sessions, shot, tool_stop).has_value() && viewport_ok;
    });
    viewport.add("bare capture, viewport, after the tool",
                 [&] { viewport_ok = bare_capture().has_value() && viewport_ok; });
    viewport.add("the report's address question alone", [&] {
        auto answer = browser::browser_eval_value(session, "[location.href, document.title]");
        viewport_ok = answer.has_value() && viewport_ok;
    });
    viewport.run(60, 5);
    viewport.print();
    verdict.require("every viewport shot succeeded", viewport_ok);
    verdict.versus("viewport screenshot action, start to report", "bare Page.captureScreenshot, same pipe",
                   viewport["screenshot action, viewport"], viewport["bare capture, viewport"], 1.05);
    verdict.versus("viewport screenshot, the whole call through the tool's entry",
                   "bare Page.captureScreenshot, same pipe", viewport["screenshot through the tool's entry"],
                   viewport["bare capture, viewport, after the tool"], 1.05);
    verdict.info("the report's address question alone, median", viewport.median("the report's address question alone"),
                 "ms");

    // The floor of this program's share of a bare capture: its reply, read
    // whole, parsed once.
    if (auto reply = bare_capture()) {
        const std::string& data = (*reply)["data"].get_ref<const std::string&>();
        const std::string message = R"({"id":1,"result":{"data":")" + data + R"("},"sessionId":"x"})";
        bench::Samples parse;
        for (int i = 0; i < 50; ++i) parse.push_back(bench::time_ms([&] { json parsed = json::parse(message); }));
        verdict.info("characters of the viewport picture", static_cast<double>(data.size()), "");
        verdict.info("parse of its reply in this process, median", bench::median(parse), "ms");
    }

    // ---- a full page close to the limit: find the height once
    int height = 600;
    size_t chars = 0;
    json clip;
    for (int attempt = 0; attempt < 8; ++attempt) {
        open.url = server.url("/noise.html#" + std::to_string(height));
        (void)run(open);
        // Only the fragment changed: reload so that the page draws anew.
        browser::BrowserRequest reload;
        reload.action = browser::BrowserAction::Reload;
        (void)run(reload);
        auto metrics = browser::browser_page_call(session, "Page.getLayoutMetrics");
        if (!metrics) break;
        clip = browser::browser_screenshot_params(
            browser::browser_full_page_region(*metrics, session.width, session.height), browser::SCREENSHOT_STEPS[0]);
        auto reply = browser::browser_page_call(session, "Page.captureScreenshot", clip);
        if (!reply) break;
        chars = (*reply)["data"].get_ref<const std::string&>().size();
        if (chars > 1'350'000 && chars <= 1'500'000) break;
        height = std::max(1, static_cast<int>(height * 1'430'000.0 / static_cast<double>(chars)));
    }
    verdict.require("a page whose full-page picture is 1.35 to 1.5 million characters",
                    chars > 1'350'000 && chars <= 1'500'000);
    verdict.info("characters of the full-page picture", static_cast<double>(chars), "");

    shot.full_page = true;
    bool whole = true;
    bench::Rounds full;
    full.add_samples("screenshot action, full page, CPU", [&] {
        core::Expected<browser::BrowserOutput> out = core::fail("");
        double cpu = cpu_of([&] { out = run(shot); });
        whole = whole && out && out->image && out->image->data.size() == chars;
        return bench::Samples{cpu};
    });
    full.add_samples("bare capture, full page, CPU", [&] {
        return bench::Samples{
            cpu_of([&] { (void)browser::browser_page_call(session, "Page.captureScreenshot", clip); })};
    });
    full.add("screenshot action, full page", [&] { (void)run(shot); });
    full.add("bare capture, full page",
             [&] { (void)browser::browser_page_call(session, "Page.captureScreenshot", clip); });
    full.run(10, 1);
    full.print();
    verdict.require("every full-page picture came through whole", whole);
    verdict.paired_ratio_at_most("this program's CPU per full-page shot, action / bare capture",
                                 full["screenshot action, full page, CPU"], full["bare capture, full page, CPU"], 1.5);
    verdict.info("full-page screenshot action, median", full.median("screenshot action, full page"), "ms");
    verdict.info("bare capture of the same clip, median", full.median("bare capture, full page"), "ms");
    return verdict.finish();
}
