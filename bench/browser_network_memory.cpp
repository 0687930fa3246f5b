// Memory of this program while a page asks for huge addresses, in one
// browser session (a one-off measurement, not a timed test):
//  - 200 requests for data addresses of 1 MB, which the browser answers
//    itself (a loopback site in this process would hold each address in its
//    own buffers and blur the figure), then a network listing;
//  - 300 requests for addresses of 1 MB that never finish (a socket that
//    takes connections and never reads them), then a network listing while
//    they are all still in flight.
// Target: after each, this program's private memory (USS) at most 64 MiB
// above where it was before the first page, and its peak resident memory
// at most 64 MiB above its resident memory then. A figure is measured only
// once its requests reached this program and were listed; otherwise its row
// fails as "not measured" (a page that never loaded costs nothing).
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "browser/driver.h"
#include "browser/report.h"
#include "browser/session.h"
#include "side_by_side.h"
#include "support/http_server.h"
#include "support/test_browser.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "bench#network";

// Listens on 127.0.0.1 and never accepts: the browser's requests there wait
// for an answer that never comes.
struct SilentPort {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    SilentPort() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port = ntohs(addr.sin_port);
    }
    ~SilentPort() {
        if (fd >= 0) close(fd);
    }
};

// A page that fetches `count` addresses of 1 MB: `base`, i, then a
// separator and the rest.
std::string flood_page(const std::string& base, const std::string& separator, int count) {
    return testing_support::fixture_page(
        "Addresses", "<script>const big = 'x'.repeat(1 << 20); for (let i = 0; i < " + std::to_string(count) +
                         "; i++) fetch('" + base + "' + i + '" + separator + "' + big).catch(() => {});</script>");
}

// Records of the session's page whose address holds `part`, in the network
// log and among the requests in flight.
size_t count_requests(browser::PageEvents& events, const std::string& part, bool in_flight) {
    std::lock_guard lock(events.mutex);
    size_t n = 0;
    if (in_flight) {
        for (const auto& [id, record] : events.requests) n += record.url.find(part) != std::string::npos;
    } else {
        for (const auto& entry : events.network) n += entry.url.find(part) != std::string::npos;
    }
    return n;
}

}  // namespace

int main() {
    testing_support::ScopedTestBrowser wrapper;
    bench::Verdict verdict("network log with 1 MB addresses");
    browser::BrowserSessions sessions(
        browser::production_driver_env(core::Handle(std::make_shared<browser::BrowserProcesses>())));
    testing_support::HttpServer site;
    SilentPort silent;
    verdict.require("a silent port to wait on", silent.port != 0);
    site.serve_text("GET", "/blank.html", testing_support::fixture_page("Blank", ""), "text/html");
    site.serve_text("GET", "/finish.html", flood_page("data:text/plain,done", "-", 200), "text/html");
    site.serve_text("GET", "/hang.html",
                    flood_page("http://127.0.0.1:" + std::to_string(silent.port) + "/never", "?", 300), "text/html");

    core::StopSignal stop;
    std::string last_text;
    auto call = [&](browser::BrowserAction action, const std::string& path = "") {
        browser::BrowserRequest request;
        request.action = action;
        request.session_key = kKey;
        request.url = path.empty() ? "" : site.url(path);
        request.timeout = 120;
        request.wait_ms = 1000;  // the page that never finishes is never quiet
        auto out = browser::browser_run_tool(sessions, request, stop);
        if (!out) std::fprintf(stderr, "%s: %s\n", path.c_str(), out.error().c_str());
        last_text = out ? out->text : "";
        return bool(out);
    };
    // A listing shows the newest requests only: as many of them as it can.
    auto listing_holds = [&](const std::string& part, size_t count) {
        if (!call(browser::BrowserAction::Network)) return false;
        size_t lines = 0;
        for (size_t at = 0; at < last_text.size();) {
            size_t end = std::min(last_text.find('\n', at), last_text.size());
            lines += std::string_view(last_text).substr(at, end - at).find(part) != std::string_view::npos;
            at = end + 1;
        }
        return lines >= std::min(count, browser::kRequestListMax);
    };
    auto events = [&] { return sessions.find(kKey)->session->events; };

    // The browser runs and its first page is listed before the measure.
    verdict.require("the blank page opened and was listed",
                    call(browser::BrowserAction::Open, "/blank.html") && call(browser::BrowserAction::Network));
    const bench::MemoryUse before = bench::memory_use();
    verdict.memory("this program before the pages", before);
    auto growth = [&](const std::string& when, bool happened, const std::string& missing) {
        if (!happened) {
            verdict.not_measured("private memory grown " + when, missing);
            verdict.not_measured("peak resident memory over the start, " + when, missing);
            return;
        }
        const bench::MemoryUse now = bench::memory_use();
        verdict.memory("this program " + when, now);
        verdict.at_most("private memory grown " + when, (now.uss_kib - before.uss_kib) / 1024.0, 64, "MiB");
        verdict.at_most("peak resident memory over the start, " + when, (now.peak_kib - before.rss_kib) / 1024.0, 64,
                        "MiB");
    };

    // Each step counts only when the one before it happened.
    bool opened = call(browser::BrowserAction::Open, "/finish.html");
    verdict.require("the page of 200 finishing requests opened", opened);
    bool finished = opened &&
                    testing_support::wait_for(
                        [&] { return count_requests(*events(), "data:text/plain,done", false) >= 200; }, 300s);
    verdict.require("its 200 requests finished", finished);
    growth("after 200 finished", finished, "the 200 requests never finished");
    bool listed = finished && listing_holds("data:text/plain,done", 200);
    verdict.require("they were listed", listed);
    growth("after their listing", listed, "the 200 requests were never listed");

    opened = call(browser::BrowserAction::Open, "/hang.html");
    verdict.require("the page of 300 unfinished requests opened", opened);
    bool in_flight = opened &&
                     testing_support::wait_for([&] { return count_requests(*events(), "/never", true) >= 300; }, 300s);
    verdict.require("its 300 requests are in flight", in_flight);
    growth("with 300 in flight", in_flight, "the 300 requests never reached the browser");
    listed = in_flight && listing_holds("/never", 300);
    verdict.require("they were listed", listed);
    growth("after their listing", listed, "the 300 requests were never listed");

    (void)call(browser::BrowserAction::Close);
    (void)browser::browser_wait_cleanups(10s);
    return verdict.finish();
}
