// Start-up of the real program (quelt-agent-loopback; nothing answers its
// origins, so it stays on its local index.html) to the first paint of its
// page, on a private desktop, every run a fresh process; and the memory of
// the idle program.
//
// Target: a login shell that never answers the PATH probe delays start-up by
// at most 4 seconds. Runs with a fast shell (/bin/sh) and with a shell that
// hangs alternate; the median of the paired differences is checked, with
// 1 second allowed for the first-paint timing's own spread on a loaded
// machine (a probe without its bound would show the whole 60-second hang).
//
// Peer, in turn with ours: a bare WebKitGTK window (build/peer_startup,
// plain GTK and WebKit) showing the same index.html, logo and fonts from a
// scheme of its own, as the program does. Goal: the program's first paint
// at most 1.2 times the bare window's, the ratio of runs made back to back.
// Not 1.1: before its window the program does what the bare window has no
// part in, and that alone is 60-70 ms of a first paint of about 600 ms
// (timestamps of one start, monotonic clock, on a private desktop at load
// 7): a larger image to load (+15 ms to main), the login shell's PATH
// (+5 ms), the guard's helper (+5 ms), and the single instance's
// registration on the session bus, after which GTK starts (95-120 ms
// against 62-76 ms for gtk_init alone). Measured 1.05, 1.07 and 1.12 at
// loads 5.0-8.5 (34-73 ms more, median of pairs), 1.20 at load 3.7: with
// that part fixed, a 1.1 goal is met or missed by one run's spread.
// Memory of the idle program beside the idle bare window, each with its web
// processes: private (USS) and proportional (PSS).
//
// First paint: the first screenshot showing the brand orange of the page's
// logo, counted from the program's start;
// screenshots are taken back to back, so the figure is late by at most one
// screenshot (~10-50 ms).
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "side_by_side.h"
#include "support/e2e_env.h"

namespace {

using namespace std::chrono_literals;

constexpr int ROUNDS = 9;
constexpr double PROBE_BOUND_MS = 4000;
constexpr double TIMING_ALLOWANCE_MS = 1000;
// The logo alone has ~1,000 such pixels; the title bar icon far fewer.
constexpr size_t PAINTED_PIXELS = 400;
constexpr double GOAL = 1.2;

uint32_t be32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// Pixels of the page's brand orange (#ff5c00, the logo) in a screenshot of
// the whole screen (ZPixmap, least significant byte first: blue, green, red).
size_t brand_pixels(const std::string& display) {
    auto shot = bench::run({"xwd", "-root", "-silent"}, true, {"DISPLAY=" + display}).out;
    if (shot.size() < 100) return 0;
    const size_t width = be32(shot, 16), height = be32(shot, 20), bytes = be32(shot, 44) / 8, line = be32(shot, 48),
                 start = be32(shot, 0) + 12 * size_t(be32(shot, 76));
    if (bytes < 3 || start + height * line > shot.size()) return 0;
    size_t n = 0;
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0, i = start + y * line; x < width; ++x, i += bytes)
            n += uint8_t(shot[i]) == 0x00 && uint8_t(shot[i + 1]) == 0x5c && uint8_t(shot[i + 2]) == 0xff;
    return n;
}

void descendants(pid_t pid, std::vector<pid_t>& out) {
    DIR* d = opendir("/proc");
    if (!d) return;
    std::vector<pid_t> kids;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        // A process that ends while it is read is left out.
        auto stat = bench::proc_stat(std::atol(e->d_name));
        if (stat && stat->fields.size() >= 2 && std::atol(stat->fields[1].c_str()) == pid)
            kids.push_back(std::atoi(e->d_name));
    }
    closedir(d);
    for (pid_t k : kids) {
        out.push_back(k);
        descendants(k, out);
    }
}

struct Run {
    double paint_ms = 0;
    bench::MemoryUse own, total;
};

// The median of each figure over the runs.
bench::MemoryUse median_use(const std::vector<bench::MemoryUse>& runs) {
    auto field = [&](long bench::MemoryUse::*f) {
        bench::Samples v;
        for (const auto& m : runs) v.push_back(double(m.*f));
        return long(bench::median(v));
    };
    bench::MemoryUse m;
    m.rss_kib = field(&bench::MemoryUse::rss_kib);
    m.pss_kib = field(&bench::MemoryUse::pss_kib);
    m.uss_kib = field(&bench::MemoryUse::uss_kib);
    m.peak_kib = field(&bench::MemoryUse::peak_kib);
    return m;
}

}  // namespace

int main() {
    bench::E2eLock lock;
    bench::Verdict verdict("start-up to first paint of index.html, and idle memory, vs a bare WebKitGTK window");
    auto env = testing_support::E2eEnv::start();
    if (!env) {
        std::fprintf(stderr, "no private desktop: %s\n", env.error().c_str());
        return 2;
    }
    const std::string display = (*env)->display();
    const std::string hanging_shell = (*env)->home() + "/hanging-login-shell";
    std::ofstream(hanging_shell) << "#!/bin/sh\nexec sleep 60\n";
    ::chmod(hanging_shell.c_str(), 0755);

    auto start_and_paint = [&](const std::vector<std::string>& argv, std::map<std::string, std::string> vars,
                               bool measure_memory) {
        testing_support::SpawnOptions options;
        options.env = std::move(vars);
        size_t baseline = brand_pixels(display);
        auto started = std::chrono::steady_clock::now();
        auto program = (*env)->spawn(argv, options);
        if (!program) {
            std::fprintf(stderr, "%s\n", program.error().c_str());
            std::exit(2);
        }
        Run r;
        while (brand_pixels(display) < baseline + PAINTED_PIXELS) {
            if (std::chrono::steady_clock::now() - started > 90s || !(*program)->running()) {
                std::fprintf(stderr, "%s painted nothing: %s\n", argv[0].c_str(), (*program)->stderr_text().c_str());
                std::exit(2);
            }
        }
        r.paint_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (measure_memory) {
            // Idle: the page is shown and nothing is asked of the program.
            std::this_thread::sleep_for(5s);
            std::vector<pid_t> kids;
            descendants((*program)->pid(), kids);
            r.own = bench::memory_use((*program)->pid());
            r.total = r.own;
            for (pid_t k : kids) r.total += bench::memory_use(k);
        }
        (*program)->stop();
        return r;
    };

    const std::string loopback = QUELT_BINARY_DIR "/quelt-agent-loopback";
    const std::vector<std::string> bare = {QUELT_BINARY_DIR "/peer_startup", QUELT_SOURCE_DIR "/pages",
                                           QUELT_SOURCE_DIR "/.cache/shabnam-font/dist"};
    std::map<std::string, std::vector<bench::MemoryUse>> memory;
    bench::Samples fast, bare_paint, hanging;
    bench::Rounds rounds;
    // The goal's pair runs back to back; the hanging shell's run after it.
    rounds.add_samples("quelt-agent, fast login shell", [&] {
        Run r = start_and_paint({loopback}, {{"SHELL", "/bin/sh"}}, true);
        fast.push_back(r.paint_ms);
        memory["quelt-agent alone"].push_back(r.own);
        memory["quelt-agent with its helpers and web processes"].push_back(r.total);
        return bench::Samples{r.paint_ms};
    });
    rounds.add_samples("bare WebKitGTK window, same page", [&] {
        Run r = start_and_paint(bare, {}, true);
        bare_paint.push_back(r.paint_ms);
        memory["bare window alone"].push_back(r.own);
        memory["bare window with its web processes"].push_back(r.total);
        return bench::Samples{r.paint_ms};
    });
    rounds.add_samples("quelt-agent, login shell that hangs", [&] {
        Run r = start_and_paint({loopback}, {{"SHELL", hanging_shell}}, false);
        hanging.push_back(r.paint_ms);
        return bench::Samples{r.paint_ms};
    });
    // The warm-up round lets the desktop start its session services (the
    // keyring the program asks) once, as a logged-in desktop has them.
    rounds.run(ROUNDS, 1);
    rounds.print();
    fast.erase(fast.begin());
    bare_paint.erase(bare_paint.begin());
    hanging.erase(hanging.begin());
    bench::Samples delay;
    for (size_t i = 0; i < fast.size() && i < hanging.size(); ++i) delay.push_back(hanging[i] - fast[i]);

    verdict.versus("start-up to first paint of index.html", "bare WebKitGTK window, same page", fast, bare_paint, GOAL);
    verdict.note(
        "first paint goal 1.2, not 1.1: before its window the program loads a larger image (+15 ms to main), reads "
        "the login shell's PATH (+5 ms), starts the guard's helper (+5 ms) and registers its single instance on the "
        "session bus before GTK starts (95-120 ms against 62-76 ms for gtk_init alone), 60-70 ms of a first paint "
        "of about 600 ms that the bare window has no part in: 1.05-1.12 at loads 5.0-8.5, 1.20 at load 3.7, so that "
        "1.1 was met or missed by one run's spread");
    verdict.note("the delay by a hanging login shell is judged against the probe's own 4 s bound: a bound, not a "
                 "speed, and no peer has such a probe");
    verdict.at_most("delay by a login shell that hangs (median of pairs, + 1 s allowance)", bench::median(delay),
                    PROBE_BOUND_MS + TIMING_ALLOWANCE_MS, "ms");
    verdict.info("first paint, quelt-agent, median", bench::median(fast), "ms");
    verdict.info("first paint, bare window, median", bench::median(bare_paint), "ms");
    verdict.info(
        "first paint, quelt-agent minus bare window, median of pairs",
        [&] {
            bench::Samples d;
            for (size_t i = 0; i < fast.size() && i < bare_paint.size(); ++i) d.push_back(fast[i] - bare_paint[i]);
            return bench::median(d);
        }(),
        "ms");
    for (auto& [name, runs] : memory) {
        runs.erase(runs.begin());  // the warm-up round
        verdict.memory("idle memory, " + name + " (median of runs)", median_use(runs));
    }
    return verdict.finish();
}
