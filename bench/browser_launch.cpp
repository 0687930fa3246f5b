// The browser tool's own costs, side by side with the browser in one run,
// everything in this process (side_by_side.h: rounds in turn, memory as
// private beside proportional):
//  - memory of this program before and after three sessions run an open
//    and a full-page screenshot each (reported; the peak is theirs);
//  - launch to ready (page attached, domains on, viewport set) against the
//    floor of the same browser with the same arguments: until a page it was
//    asked for over a bare DevTools pipe answers (createTarget,
//    attachToTarget and getFrameTree at once), one of each per round.
//    Target: the median of the pairs' ratios at most 1.1.
//  - a 1,500,000-character reply through the DevTools client, written to
//    the pipe in 4 KiB pieces and in one piece. Target: the bytes this
//    program allocates while the piecewise reply comes through are at most
//    1.5 times those of the whole one (the JSON parser's copies are the
//    same for both); a copy of the message per piece would add some 180
//    times the message.
//  - memory of this program before and after a page logged 200 errors of
//    2 MB each (reported; the logs keep of each line only what a report
//    can show).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <new>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "browser/cdp.h"
#include "browser/driver.h"
#include "browser/launch.h"
#include "browser/pipe.h"
#include "browser/processes.h"
#include "core/fs.h"
#include "core/group_guard.h"
#include "side_by_side.h"
#include "support/fake_devtools.h"
#include "support/http_server.h"
#include "support/test_browser.h"

// Every byte this program asks the heap for, to see copies.
static std::atomic<size_t> g_allocated{0};
void* operator new(size_t n) {
    g_allocated.fetch_add(n, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
// g++ 12 takes the replaced operators' malloc and free for a mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace std::chrono;
using nlohmann::json;

double ms_since(steady_clock::time_point t) { return duration<double, std::milli>(steady_clock::now() - t).count(); }

// The browser alone: start to the first answer from a page of its own.
std::optional<double> floor_once(const std::string& program) {
    std::string profile = browser::browser_next_profile_folder();
    std::filesystem::remove_all(profile);
    std::filesystem::create_directories(profile);
    const std::string temp = browser::browser_private_temp(profile);
    std::filesystem::create_directories(temp);
    const std::vector<std::string> env = browser::browser_environment(profile, temp);
    int commands[2], replies[2];
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0) return std::nullopt;
    auto start = steady_clock::now();
    core::SpawnOptions options;
    options.program = program;
    options.args = browser::browser_arguments(profile, browser::browser_wants_no_sandbox());
    options.env = env;
    options.extra_fds = {commands[0], replies[1]};
    auto started = core::start_guarded(options);
    close(commands[0]);
    close(replies[1]);
    if (!started.process) {
        close(commands[1]);
        close(replies[0]);
        return std::nullopt;
    }
    std::optional<double> took;
    {
        auto connection =
            browser::cdp_open(std::make_shared<browser::CdpPipe>(replies[0], commands[1]), nullptr).value();
        auto target = browser::cdp_call(*connection, "Target.createTarget", std::nullopt, {{"url", "about:blank"}});
        auto attached = target ? browser::cdp_call(*connection, "Target.attachToTarget", std::nullopt,
                                                   {{"targetId", (*target)["targetId"]}, {"flatten", true}})
                               : target;
        auto tree = attached ? browser::cdp_call(*connection, "Page.getFrameTree",
                                                 (*attached)["sessionId"].get<std::string>(), json::object())
                             : attached;
        if (tree) took = ms_since(start);
    }
    started.process->kill_group();
    (void)started.process->wait();
    browser::browser_kill_leftovers(profile);
    std::filesystem::remove_all(profile);
    std::filesystem::remove_all(temp);
    return took;
}

std::optional<double> launch_once() {
    auto start = steady_clock::now();
    auto launched = browser::browser_launch(std::make_shared<browser::BrowserProcesses>());
    if (!launched) {
        std::fprintf(stderr, "launch failed: %s\n", launched.error().c_str());
        return std::nullopt;
    }
    double took = ms_since(start);
    launched->reset();
    (void)browser::browser_wait_cleanups(10s);
    return took;
}

// One reply of `chars` characters from the fake browser end; milliseconds
// from the send to the call's result.
std::optional<double> big_reply(testing_support::FakeDevTools& server, browser::CdpConnection& connection,
                                const std::string& text) {
    auto call = std::async(std::launch::async, [&] {
        return browser::cdp_call(connection, "Page.captureScreenshot", std::nullopt, json::object());
    });
    auto frame = server.next_frame();
    if (!frame) return std::nullopt;
    auto id = json::parse(*frame)["id"].get<uint64_t>();
    std::string reply = R"({"id":)" + std::to_string(id) + R"(,"result":{"data":")" + text + R"("}})";
    auto start = steady_clock::now();
    server.send(reply);
    auto result = call.get();
    double took = ms_since(start);
    if (!result || (*result)["data"].get_ref<const std::string&>().size() != text.size()) return std::nullopt;
    return took;
}

}  // namespace

int main() {
    testing_support::ScopedTestBrowser wrapper;
    auto program = browser::browser_choose_program();
    if (!program) {
        std::fprintf(stderr, "%s\n", program.error().c_str());
        return 1;
    }
    bench::Verdict verdict("browser launch, big replies and three sessions");
    browser::BrowserSessions sessions(
        browser::production_driver_env(core::Handle(std::make_shared<browser::BrowserProcesses>())));

    // 1. Three sessions at once: open and screenshot in each (first, so the
    // peak is theirs).
    {
        testing_support::HttpServer site;
        site.serve_text(
            "GET", "/page.html",
            testing_support::fixture_page("Bench", "<h1>Three sessions</h1><p>" + std::string(2000, 'x') + "</p>"),
            "text/html");
        const bench::MemoryUse before = bench::memory_use();
        std::vector<std::future<bool>> calls;
        for (int s = 0; s < 3; ++s) {
            calls.push_back(std::async(std::launch::async, [&, s] {
                core::StopSignal stop;
                browser::BrowserRequest open;
                open.action = browser::BrowserAction::Open;
                open.session_key = "bench#" + std::to_string(s);
                open.url = site.url("/page.html");
                auto opened = browser::browser_run_tool(sessions, open, stop);
                browser::BrowserRequest shot = open;
                shot.action = browser::BrowserAction::Screenshot;
                shot.full_page = true;
                auto shown = browser::browser_run_tool(sessions, shot, stop);
                if (!opened || !shown || !shown->image) {
                    std::fprintf(stderr, "session %d failed: %s\n", s,
                                 !opened  ? opened.error().c_str()
                                 : !shown ? shown.error().c_str()
                                          : "no image");
                    return false;
                }
                return true;
            }));
        }
        bool all = true;
        for (auto& c : calls) all = c.get() && all;
        verdict.require("three sessions ran an open and a full-page screenshot each", all);
        verdict.memory("this program before the three sessions", before);
        verdict.memory("this program after them (peak: with them running)", bench::memory_use());
        for (int s = 0; s < 3; ++s) {
            core::StopSignal stop;
            browser::BrowserRequest close;
            close.action = browser::BrowserAction::Close;
            close.session_key = "bench#" + std::to_string(s);
            (void)browser::browser_run_tool(sessions, close, stop);
        }
        (void)browser::browser_wait_cleanups(10s);
    }

    // 2. Launch against the floor, in turn so that load hits both alike.
    {
        bool ok = true;
        bench::Rounds rounds;
        rounds.add_samples("browser alone, to its first page's answer", [&] {
            auto f = floor_once(*program);
            if (!f) {
                ok = false;
                return bench::Samples{};
            }
            return bench::Samples{*f};
        });
        rounds.add_samples("browser_launch, to ready", [&] {
            auto l = launch_once();
            if (!l) ok = false;
            return l ? bench::Samples{*l} : bench::Samples{};
        });
        rounds.run(15);
        rounds.print();
        verdict.require("every launch and floor run succeeded", ok);
        verdict.versus("browser_launch, to ready", "the browser alone, to its first page's answer",
                       rounds["browser_launch, to ready"], rounds["browser alone, to its first page's answer"], 1.1);
    }

    // 3. A 1,500,000-character reply, in pieces and whole.
    {
        testing_support::FakeDevTools server;
        auto [from, to] = server.take_client_ends();
        auto connection = browser::cdp_open(std::make_shared<browser::CdpPipe>(from, to), nullptr).value();
        std::string text(1500000, 'A');
        for (size_t i = 0; i < text.size(); i += 97) text[i] = char('a' + i % 26);
        size_t most_split = 0, most_whole = 0;
        bool whole_ok = true;
        bench::Rounds rounds;
        rounds.add_samples("1,500,000 characters in one write", [&] {
            server.set_chunk_size(0);
            size_t before = g_allocated.load();
            auto took = big_reply(server, *connection, text);
            most_whole = std::max(most_whole, g_allocated.load() - before);
            if (!took) whole_ok = false;
            return took ? bench::Samples{*took} : bench::Samples{};
        });
        rounds.add_samples("1,500,000 characters in 4 KiB writes", [&] {
            server.set_chunk_size(4096);
            size_t before = g_allocated.load();
            auto took = big_reply(server, *connection, text);
            most_split = std::max(most_split, g_allocated.load() - before);
            if (!took) whole_ok = false;
            return took ? bench::Samples{*took} : bench::Samples{};
        });
        rounds.run(9);
        rounds.print();
        verdict.require("every big reply came through whole", whole_ok);
        verdict.ratio_at_most("bytes allocated per reply, 4 KiB writes / one write", double(most_split),
                              double(most_whole), 1.5);
        verdict.info("bytes allocated per reply in pieces, times the message", double(most_split) / 1.5e6, "x");
    }
    // 4. A page that logs 200 errors of 2 MB each, then a report of it. One
    // error a task: in one loop the browser's renderer took 50 s to get
    // through them, past the open's load and capture limits, so the row
    // never measured the flood. The page names itself once it is done.
    {
        testing_support::HttpServer site;
        site.serve_text("GET", "/flood.html", testing_support::fixture_page("Flood", R"(<script>
const big = 'x'.repeat(2 * 1024 * 1024);
let i = 0;
(function next() {
  console.error(i + big);
  if (++i < 200) setTimeout(next, 0); else document.title = 'Flooded';
})();
</script>)"),
                        "text/html");
        const bench::MemoryUse before = bench::memory_use();
        core::StopSignal stop;
        browser::BrowserRequest open;
        open.action = browser::BrowserAction::Open;
        open.session_key = "bench#flood";
        open.url = site.url("/flood.html");
        open.timeout = 120;
        browser::BrowserRequest console = open;
        console.action = browser::BrowserAction::Console;
        browser::BrowserRequest done = open;
        done.action = browser::BrowserAction::Eval;
        // Answers within the page call's limit, so it is asked again.
        done.script = R"(new Promise(answer => {
  const end = Date.now() + 5000;
  (function look() { document.title === 'Flooded' || Date.now() > end ? answer(document.title) : setTimeout(look, 50); })();
}))";
        auto opened = browser::browser_run_tool(sessions, open, stop);
        core::Expected<browser::BrowserOutput> flooded = core::fail("not asked");
        const auto until = std::chrono::steady_clock::now() + 10min;
        while (opened && std::chrono::steady_clock::now() < until) {
            flooded = browser::browser_run_tool(sessions, done, stop);
            if (!flooded || flooded->text.find("Flooded") != std::string::npos) break;
        }
        auto listed = browser::browser_run_tool(sessions, console, stop);
        // The last error reached this program too.
        bool whole = flooded && flooded->text.find("Flooded") != std::string::npos && listed &&
                     listed->text.find("error: 199x") != std::string::npos;
        if (!opened || !whole)
            std::fprintf(stderr, "flooding page: %s\n",
                         !opened    ? opened.error().c_str()
                         : !flooded ? flooded.error().c_str()
                         : !listed  ? listed.error().c_str()
                                    : "its 200 errors were not all logged and listed in 10 minutes");
        verdict.require("the flooding page opened, logged its 200 errors and its console was listed", opened && whole);
        verdict.memory("this program before the flooding page", before);
        verdict.memory("this program after it", bench::memory_use());
        browser::BrowserRequest close = open;
        close.action = browser::BrowserAction::Close;
        (void)browser::browser_run_tool(sessions, close, stop);
        (void)browser::browser_wait_cleanups(10s);
    }
    return verdict.finish();
}
