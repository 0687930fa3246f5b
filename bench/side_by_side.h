#pragma once
// Side-by-side measuring for the benchmark programs: the product and the
// closest peer doing the same work run in turn (A B A B ...), so a change of
// machine load hits both alike; figures are medians (p99 where a target is a
// tail); first calls are measured in fresh processes of the benchmark itself;
// every stated target is checked, and main returns non-zero when one is
// missed.
//
//   int main(int argc, char** argv) {
//       bench::Fresh fresh;  // cases a fresh process runs once
//       fresh.add("ours", [](const bench::Args& a) { ...set up...; return bench::time_ms([&] { first call }); });
//       if (auto code = fresh.serve(argc, argv)) return *code;  // the fresh process ends here
//
//       bench::Verdict v("list_dir of 100,000 entries");
//       bench::Rounds rounds;
//       rounds.add("ours", [&] { call(); });                       // timed by the helper
//       rounds.add("peer", [&] { bench::run({"ls", dir}); });
//       rounds.add_samples("ours, fresh", [&] { return bench::Samples{fresh.once("ours", {dir})}; });
//       rounds.run(15);
//       rounds.print();
//
//       v.versus("list_dir of 100,000 entries", "ls", rounds["ours"], rounds["peer"], 1.3);
//       v.info("ours, median", rounds.median("ours"), "ms");
//       return v.finish();
//   }
//
// Goals are ratios to a peer run in the same rounds wherever a peer can do
// the same work: an absolute time is decided by how busy the machine is as
// much as by the code, so it is shown as information. Where no peer can
// share a run, the benchmark says so beside its absolute goal.
//
// A fresh process is this program again (/proc/self/exe) with
// "--fresh NAME ARGS..."; it prints its figures in milliseconds. A benchmark
// that starts the real program on a private desktop holds bench::E2eLock
// for its whole run, as the end-to-end tests do.
//
// Every line of a Verdict is printed (and flushed) as soon as it is known, so
// a long benchmark shows its figures through a pipe as it goes. Every checked
// figure is also a row of the run's table: when QUELT_BENCH_TABLE names a
// file, each check appends one tab-separated line (work, peer, ratio min,
// median, max or the value, goal, met, load average) that scripts/bench
// prints at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

extern char** environ;

namespace bench {

using Samples = std::vector<double>;
using Args = std::vector<std::string>;

template <class F>
double time_ms(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Nearest-rank percentile; q in (0, 1]. NaN for no samples.
inline double percentile(Samples s, double q) {
    if (s.empty()) return std::nan("");
    std::sort(s.begin(), s.end());
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(s.size())));
    return s[std::clamp<size_t>(rank, 1, s.size()) - 1];
}

inline double median(Samples s) {
    if (s.empty()) return std::nan("");
    std::sort(s.begin(), s.end());
    size_t n = s.size();
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

inline double p99(const Samples& s) { return percentile(s, 0.99); }

// The whole content of a file, or nothing when it cannot be opened or read
// to its end: a file of /proc/N fails to read once process N has ended, and
// a reader that meets it mid-read skips that process.
inline std::optional<std::string> read_whole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

// /proc/PID/stat: the command name (between its parentheses) and the
// fields after it (state, parent, ...: field 3 on, so field N is fields[N-3]).
struct ProcStat {
    std::string name;
    std::vector<std::string> fields;
};

// Nothing when the process has ended, before or while it was read.
inline std::optional<ProcStat> proc_stat(long pid) {
    auto text = read_whole("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    size_t open = text->find('('), close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcStat stat;
    stat.name = text->substr(open + 1, close - open - 1);
    for (size_t at = close + 1; at < text->size();) {
        size_t start = text->find_first_not_of(" \n", at);
        if (start == std::string::npos) break;
        size_t end = text->find_first_of(" \n", start);
        if (end == std::string::npos) end = text->size();
        stat.fields.push_back(text->substr(start, end - start));
        at = end;
    }
    return stat;
}

// Memory of a process (0: this one) in KiB. Private (USS) is what the process
// alone holds and would give back on exit; PSS adds its share of what it
// shares with others; peak is the resident high-water mark.
struct MemoryUse {
    long rss_kib = 0;
    long pss_kib = 0;
    long uss_kib = 0;
    long peak_kib = 0;
};

inline MemoryUse memory_use(pid_t pid = 0) {
    std::string dir = pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self");
    MemoryUse m;
    auto field = [](const std::string& line, const char* name, long& into) {
        if (line.rfind(name, 0) == 0) into += std::stol(line.substr(std::strlen(name)));
    };
    std::ifstream rollup(dir + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
        field(line, "Rss:", m.rss_kib);
        field(line, "Pss:", m.pss_kib);
        field(line, "Private_Clean:", m.uss_kib);
        field(line, "Private_Dirty:", m.uss_kib);
    }
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) field(line, "VmHWM:", m.peak_kib);
    return m;
}

inline MemoryUse& operator+=(MemoryUse& a, const MemoryUse& b) {
    a.rss_kib += b.rss_kib;
    a.pss_kib += b.pss_kib;
    a.uss_kib += b.uss_kib;
    a.peak_kib += b.peak_kib;
    return a;
}

// Median of a[i] / b[i]: for contestants that gave one sample each per
// round, every pair ran back to back under the same load.
inline double median_ratio(const Samples& a, const Samples& b) {
    Samples r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
    return median(r);
}

struct RunResult {
    int status = -1;    // exit status, or -N when killed by signal N
    std::string out;    // standard output when captured
    double cpu_ms = 0;  // processor time of the program, user and system
};

// Runs a program (looked up in PATH) to its end: standard input /dev/null,
// standard error /dev/null, standard output captured or sent to /dev/null.
// `env` entries ("NAME=value") are put on top of this process's environment.
inline RunResult run(const Args& argv, bool capture = false, const Args& env = {}) {
    int fds[2] = {-1, -1};
    if (capture && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (capture)
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    Args vars;
    for (char** e = environ; *e; ++e) {
        std::string_view kv = *e;
        bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& o) {
            return kv.substr(0, kv.find('=') + 1) == std::string_view(o).substr(0, o.find('=') + 1);
        });
        if (!replaced) vars.emplace_back(kv);
    }
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& v : vars) cenv.push_back(const_cast<char*>(v.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    RunResult result;
    if (capture) ::close(fds[1]);
    if (rc != 0) {
        if (capture) ::close(fds[0]);
        throw std::runtime_error("could not start " + argv[0]);
    }
    if (capture) {
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
            if (n > 0)
                result.out.append(buf, static_cast<size_t>(n));
            else if (errno != EINTR)
                break;
        }
        ::close(fds[0]);
    }
    int status = 0;
    struct rusage use {};
    while (::wait4(pid, &status, 0, &use) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
    result.cpu_ms = ms(use.ru_utime) + ms(use.ru_stime);
    return result;
}

// Cases that a fresh process of this program runs once, for first-call
// figures: the case sets itself up and returns the time of its first call,
// or (add_many) several figures, such as the first call and the calls after
// it in the same process.
class Fresh {
public:
    using Case = std::function<double(const Args&)>;
    using ManyCase = std::function<Samples(const Args&)>;
    void add(std::string name, Case c) {
        m_cases[std::move(name)] = [c = std::move(c)](const Args& a) { return Samples{c(a)}; };
    }
    void add_many(std::string name, ManyCase c) { m_cases[std::move(name)] = std::move(c); }

    // In a fresh process ("--fresh NAME ARGS..."): runs the case, prints its
    // figures and returns the exit status for main; otherwise nullopt.
    std::optional<int> serve(int argc, char** argv) const {
        if (argc < 3 || std::string_view(argv[1]) != "--fresh") return std::nullopt;
        auto it = m_cases.find(argv[2]);
        if (it == m_cases.end()) {
            std::fprintf(stderr, "no fresh case %s\n", argv[2]);
            return 2;
        }
        for (double figure : it->second(Args(argv + 3, argv + argc))) std::printf("%.6f\n", figure);
        return 0;
    }

    // Starts a fresh process for `name` and returns its (first) figure.
    double once(const std::string& name, const Args& args = {}) const { return many(name, args).at(0); }

    // Starts a fresh process for `name` and returns all its figures.
    Samples many(const std::string& name, const Args& args = {}) const {
        Args argv = {"/proc/self/exe", "--fresh", name};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = run(argv, true);
        Samples figures;
        const char* at = r.out.c_str();
        for (char* end = nullptr;; at = end) {
            double v = std::strtod(at, &end);
            if (end == at) break;
            figures.push_back(v);
        }
        if (r.status != 0 || figures.empty()) throw std::runtime_error("fresh run of " + name + " failed");
        return figures;
    }

private:
    std::map<std::string, ManyCase> m_cases;
};

// Contestants run in turn, one run each per round, in the order added.
class Rounds {
public:
    // A contestant timed by the helper: one run is one sample.
    template <class F>
    void add(std::string name, F f) {
        static_assert(std::is_void_v<std::invoke_result_t<F&>>, "a contestant giving samples goes to add_samples");
        add_samples(std::move(name), [f = std::move(f)]() mutable { return Samples{time_ms(f)}; });
    }
    // A contestant that measures itself: one run gives any number of samples.
    void add_samples(std::string name, std::function<Samples()> f) {
        m_order.push_back(name);
        m_runs.emplace_back(std::move(f));
        m_samples[std::move(name)];
    }
    // `warmup` unrecorded rounds, then `rounds` recorded ones.
    void run(int rounds, int warmup = 1) {
        for (int r = -warmup; r < rounds; ++r)
            for (size_t i = 0; i < m_runs.size(); ++i) {
                Samples s = m_runs[i]();
                if (r >= 0) {
                    auto& all = m_samples[m_order[i]];
                    all.insert(all.end(), s.begin(), s.end());
                }
            }
    }
    const Samples& operator[](const std::string& name) const { return m_samples.at(name); }
    double median(const std::string& name) const { return bench::median(m_samples.at(name)); }
    double p99(const std::string& name) const { return bench::p99(m_samples.at(name)); }

    // One line per contestant: runs, median, p99, min and max.
    void print(const char* unit = "ms") const {
        for (const auto& name : m_order) {
            const Samples& s = m_samples.at(name);
            if (s.empty()) continue;
            std::printf("  %-48s n=%-5zu median %10.3f %s  p99 %10.3f  min %10.3f  max %10.3f\n", name.c_str(),
                        s.size(), bench::median(s), unit, p99(name), *std::min_element(s.begin(), s.end()),
                        *std::max_element(s.begin(), s.end()));
        }
        std::fflush(stdout);
    }

private:
    std::vector<std::string> m_order;
    std::vector<std::function<Samples()>> m_runs;
    std::map<std::string, Samples> m_samples;
};

// Held while a benchmark uses what the end-to-end tests share machine-wide
// (their fixed loopback ports, a private desktop): the tests' own lock.
class E2eLock {
public:
    E2eLock() : m_fd(::open("/tmp/quelt-e2e.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (m_fd < 0 || ::flock(m_fd, LOCK_EX) != 0) throw std::runtime_error("cannot take /tmp/quelt-e2e.lock");
    }
    ~E2eLock() { ::close(m_fd); }
    E2eLock(const E2eLock&) = delete;
    E2eLock& operator=(const E2eLock&) = delete;

private:
    int m_fd;
};

// The stated targets of one benchmark and whether they were met.
class Verdict {
public:
    explicit Verdict(std::string title) : m_title(std::move(title)) {
        std::printf("== %s (load average %.1f on %ld cores)\n", m_title.c_str(), load_average(),
                    ::sysconf(_SC_NPROCESSORS_ONLN));
        std::fflush(stdout);
    }

    void at_most(const std::string& what, double value, double limit, const char* unit) {
        check(what, value <= limit, fmt("%s %s, target at most %g %s", num(value).c_str(), unit, limit, unit));
        row(what, "", fmt("%s %s", num(value).c_str(), unit), fmt("<= %g %s", limit, unit), value <= limit);
    }
    void at_least(const std::string& what, double value, double limit, const char* unit) {
        check(what, value >= limit, fmt("%s %s, target at least %g %s", num(value).c_str(), unit, limit, unit));
        row(what, "", fmt("%s %s", num(value).c_str(), unit), fmt(">= %g %s", limit, unit), value >= limit);
    }
    void ratio_at_most(const std::string& what, double ours, double peer, double limit) {
        double ratio = ours / peer;
        check(what, ratio <= limit, fmt("%.2f (%.3f / %.3f), target at most %g", ratio, ours, peer, limit));
        row(what, "", fmt("%.2f", ratio), fmt("<= %g x", limit), ratio <= limit);
    }
    // The median of the ratios of pairs run back to back (see median_ratio).
    void paired_ratio_at_most(const std::string& what, const Samples& ours, const Samples& peer, double limit) {
        versus(what, "", ours, peer, limit);
    }
    // A goal against a named peer: `ours` and `theirs` hold one sample per
    // round, each pair run back to back; the median of the pairs' ratios
    // must be at most `goal`. The table shows the ratios' spread.
    void versus(const std::string& work, const std::string& peer, const Samples& ours, const Samples& theirs,
                double goal) {
        Samples r;
        for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) r.push_back(ours[i] / theirs[i]);
        double mid = median(r);
        bool ok = mid <= goal;
        check(work + (peer.empty() ? "" : " vs " + peer), ok,
              fmt("%.2f (median of %zu pairs; medians %.3f / %.3f), target at most %g", mid, r.size(), median(ours),
                  median(theirs), goal));
        double lo = r.empty() ? mid : *std::min_element(r.begin(), r.end());
        double hi = r.empty() ? mid : *std::max_element(r.begin(), r.end());
        row(work, peer, fmt("%.2f / %.2f / %.2f", lo, mid, hi), fmt("<= %g x", goal), ok);
    }
    // A figure shown beside the targets but not checked.
    void info(const std::string& what, double value, const char* unit) {
        line(fmt("  info    %-62s %s %s", what.c_str(), num(value).c_str(), unit));
    }
    // An absolute time beside the time it was once asked to keep: shown, not
    // judged, as the ratio to a peer in the same run is what is judged.
    void info_within(const std::string& what, double value, double limit, const char* unit) {
        line(fmt("  info    %-62s %s %s (%s the former %g %s goal)", what.c_str(), num(value).c_str(), unit,
                 value <= limit ? "within" : "over", limit, unit));
    }
    // Memory of a process: private (USS) beside proportional (PSS) and peak.
    void memory(const std::string& what, const MemoryUse& m) {
        line(fmt("  info    %-62s USS %.1f MiB, PSS %.1f MiB, RSS %.1f MiB, peak %.1f MiB", what.c_str(),
                 m.uss_kib / 1024.0, m.pss_kib / 1024.0, m.rss_kib / 1024.0, m.peak_kib / 1024.0));
    }
    void note(const std::string& text) { line("  note    " + text); }
    // A figure whose work did not happen: it fails, whatever the figure
    // would have been, and says why.
    void not_measured(const std::string& what, const std::string& why) {
        check(what, false, "not measured: " + why);
        row(what, "", "not measured", "-", false);
    }
    // A condition that must hold for the figures to mean anything.
    void require(const std::string& what, bool ok) {
        check(what, ok, ok ? "yes" : "no");
        if (!ok) row(what, "", "no", "yes", false);
    }

    // Sums up (every line was printed when it was known; the missed ones are
    // named again) and returns main's exit status.
    int finish() const {
        for (const auto& what : m_missed_names) std::printf("  MISSED  %s\n", what.c_str());
        std::printf("-- %s: %s\n", m_title.c_str(),
                    m_missed_names.empty() ? "every target met"
                                           : fmt("%zu target(s) MISSED", m_missed_names.size()).c_str());
        std::fflush(stdout);
        return m_missed_names.empty() ? 0 : 1;
    }

    static double load_average() {
        double load = 0;
        std::ifstream("/proc/loadavg") >> load;
        return load;
    }

private:
    // Counts as counts, times to the microsecond.
    static std::string num(double v) {
        return v == std::floor(v) && std::abs(v) < 1e15 ? fmt("%.0f", v) : fmt("%.3f", v);
    }
    template <class... T>
    static std::string fmt(const char* f, T... v) {
        char buf[512];
        std::snprintf(buf, sizeof buf, f, v...);
        return buf;
    }
    void check(const std::string& what, bool ok, const std::string& detail) {
        if (!ok) m_missed_names.push_back(what);
        line(fmt("  %-7s %-62s %s", ok ? "met" : "MISSED", what.c_str(), detail.c_str()));
    }
    static void line(const std::string& text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
    // One line of the run's table (see the top of this file).
    void row(const std::string& what, const std::string& peer, const std::string& figure, const std::string& goal,
             bool ok) const {
        const char* table = std::getenv("QUELT_BENCH_TABLE");
        if (!table || !*table) return;
        std::ofstream out(table, std::ios::app);
        out << m_title << ": " << what << '\t' << (peer.empty() ? "-" : peer) << '\t' << figure << '\t' << goal << '\t'
            << (ok ? "met" : "MISSED") << '\t' << fmt("%.1f", load_average()) << '\n';
    }

    std::string m_title;
    std::vector<std::string> m_missed_names;
};

}  // namespace bench
