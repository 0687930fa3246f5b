// diff_preview on the two sizes that matter: a 1 MiB file with a few
// scattered edits (the usual edit_file card) and two unrelated 10 MiB texts
// (the worst a write_file card can ask for); and the preview stays within its
// 20,000 bytes and cut marker.
//
// Judged against GNU `diff -u` of the same two files, run in turn with ours.
// The preview stops at 20,000 bytes while diff writes everything, so both are
// compared on equal work: each is a whole process (ours reads the two files,
// makes the preview and writes it) with its output on a pipe, timed from its
// start until this program has read the first 20,000 bytes of that output
// (or all of it when shorter); the process is then stopped. Goal per case:
// the median of the ratios of pairs run back to back, set from what the work
// allows there (see the cases in main). The absolute times of a call (the former goals:
// 20 ms for 1 MiB, 1 s for 10 MiB) are shown, not judged: a busy machine
// decides them as much as the code.
//
// First and warm calls are timed in one fresh process per round, which reads
// the two files (one read each, as the program reads a file) and calls
// diff_preview once, then WARM_CALLS times more, so both rows share one
// history. They used to differ by it: glibc sets its trim threshold from the
// largest block a process has freed. Warm calls ran in this program's own
// process, whose threshold was below the ~25 MiB a 10 MiB diff uses, so
// every call gave that memory back to the kernel when it ended and faulted
// it in again (5,000-6,800 page faults, 5-23 ms of system time a call);
// the first call ran in a process that had read its files through a stream
// whose freed 16 MiB buffer raised the threshold (1,600-3,800 faults, and
// none on later calls). The page faults of both kinds of call are shown.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "side_by_side.h"
#include "tools/diff.h"

namespace {

// Source-like lines: mostly distinct, with the short lines real code repeats.
std::string code_text(uint32_t seed, size_t bytes, size_t vocabulary) {
    static const char* common[] = {"}\n", "\n", "    return 0;\n", "  {\n", "#include <string>\n"};
    static const char* words[] = {"value",  "index",  "count", "buffer", "result", "node", "table", "entry",
                                  "offset", "length", "state", "cursor", "name",   "path", "limit", "item"};
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(bytes + 128);
    while (out.size() < bytes) {
        if (rng() % 5 == 0) {
            out += common[rng() % 5];
            continue;
        }
        std::string line = "    ";
        int n = 2 + static_cast<int>(rng() % 6);
        for (int w = 0; w < n; ++w) {
            line += words[rng() % 16];
            line += std::to_string(rng() % vocabulary);
            line += w + 1 < n ? " = " : ";\n";
        }
        out += line;
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::string ten_scattered_edits(const std::string& before) {
    std::vector<std::string> lines = lines_of(before);
    // Replaced, inserted and removed lines spread over the file.
    for (int e = 9; e >= 0; --e) {
        size_t at = lines.size() * static_cast<size_t>(e * 2 + 1) / 20;
        switch (e % 3) {
            case 0: lines[at] = "    changed_line(" + std::to_string(e) + ");\n"; break;
            case 1:
                lines.insert(lines.begin() + static_cast<long>(at), "    inserted(" + std::to_string(e) + ");\n");
                break;
            default: lines.erase(lines.begin() + static_cast<long>(at)); break;
        }
    }
    std::string after;
    for (const auto& l : lines) after += l;
    return after;
}

// The whole file in one read of its size, with no buffer grown and freed on
// the way (which would move the allocator's thresholds before the calls).
std::string read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) std::exit(2);
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR)
            std::exit(2);
    }
    ::close(fd);
    return text;
}

long minor_faults() {
    struct rusage r {};
    ::getrusage(RUSAGE_SELF, &r);
    return r.ru_minflt;
}

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

size_t largest_preview = 0;

void preview(const std::string& before, const std::string& after) {
    std::string d = tools::diff_preview("src/big.cpp", before, after);
    largest_preview = std::max(largest_preview, d.size());
    if (d.empty()) {
        std::fprintf(stderr, "diff_preview gave nothing\n");
        std::exit(2);
    }
}

// Starts `argv` with its standard output on a pipe and returns the time
// until this process has read `limit` bytes of it, or all of it when it is
// shorter; `got` gets how many bytes that was. The program is then stopped
// (not timed); a program that ends by itself must end with `status`.
double ms_to_first_bytes(const bench::Args& argv, size_t limit, int status, size_t& got) {
    auto start = std::chrono::steady_clock::now();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(2);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) std::exit(2);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    char buf[65536];
    got = 0;
    while (got < limit) {
        ssize_t n = ::read(fds[0], buf, std::min(sizeof buf, limit - got));
        if (n == 0) break;
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (errno != EINTR)
            std::exit(2);
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    bool cut = got == limit;
    ::close(fds[0]);
    if (cut) ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!cut && !(WIFEXITED(st) && WEXITSTATUS(st) == status)) {
        std::fprintf(stderr, "%s ended with status %d\n", argv[0].c_str(), st);
        std::exit(2);
    }
    return ms;
}

// Calls after the first in each fresh process.
constexpr int WARM_CALLS = 3;

struct Case {
    std::string name;
    // Whole process to the first 20,000 bytes, ours / diff -u: the goal.
    double goal;
    // The absolute time once asked of a call, shown beside it.
    double former_ms;
    int rounds;
    std::string before, after;
};

}  // namespace

int main(int argc, char** argv) {
    bench::Fresh fresh;
    // The first call, the warm calls, then the page faults of each.
    fresh.add_many("calls", [](const bench::Args& a) {
        std::string before = read_file(a.at(0)), after = read_file(a.at(1));
        bench::Samples times, faults;
        for (int i = 0; i <= WARM_CALLS; ++i) {
            long start = minor_faults();
            times.push_back(bench::time_ms([&] { preview(before, after); }));
            faults.push_back(static_cast<double>(minor_faults() - start));
        }
        times.insert(times.end(), faults.begin(), faults.end());
        return times;
    });
    fresh.add("preview_shown", [](const bench::Args& a) -> double {
        std::string d = tools::diff_preview("src/big.cpp", read_file(a.at(0)), read_file(a.at(1)));
        std::fwrite(d.data(), 1, d.size(), stdout);
        // The preview alone on the pipe, no figure after it.
        std::fflush(stdout);
        std::exit(0);
    });
    if (auto code = fresh.serve(argc, argv)) return *code;

    bench::Verdict verdict("diff_preview vs diff -u");
    auto dir = std::filesystem::temp_directory_path() / ("quelt-bench-diff-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    // Goals, from what the work allows. 1 MiB: both do little beyond
    // starting, reading and writing, where this program's start (C++
    // runtime, a few more libraries) weighs most; measured 1.1-1.3.
    // Unrelated texts of mostly unique lines: the same work on both sides
    // (measured 0.8-1.1). Lines that repeat a lot: diff -u searches them
    // exactly and takes seconds, where the preview's budget falls back to a
    // coarser alignment (measured 0.1-0.15).
    std::vector<Case> cases;
    std::string one_mib = code_text(1, 1 << 20, 100000);
    cases.push_back({"1 MiB with 10 scattered edits", 1.5, 20, 15, one_mib, ten_scattered_edits(one_mib)});
    // Vocabulary 4: lines repeat a lot, so nearly every line could pair with
    // many others (hardest for the exact search); 100,000: almost every line
    // is unique.
    for (size_t vocabulary : {size_t{4}, size_t{100000}})
        cases.push_back({"unrelated 10 MiB texts, vocabulary " + std::to_string(vocabulary),
                         vocabulary == 4 ? 0.3 : 1.3, 1000, 5, code_text(2, 10 << 20, vocabulary),
                         code_text(3, 10 << 20, vocabulary)});

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string a = (dir / ("before" + std::to_string(i))).string(),
                    b = (dir / ("after" + std::to_string(i))).string();
        write(a, c.before);
        write(b, c.after);
        std::printf("%s\n", c.name.c_str());
        std::fflush(stdout);
        bench::Rounds rounds;
        const char* ours = "diff_preview, fresh process, first 20,000 bytes";
        const char* peer = "diff -u, first 20,000 bytes";
        const char* first = "diff_preview, first call timed inside a fresh process";
        size_t ours_bytes = 0, peer_bytes = 0;
        bench::Samples warm, first_faults, warm_faults;
        rounds.add_samples(ours, [&] {
            return bench::Samples{ms_to_first_bytes({"/proc/self/exe", "--fresh", "preview_shown", a, b},
                                                    tools::DIFF_SIZE_LIMIT, 0, ours_bytes)};
        });
        rounds.add_samples(peer, [&] {
            return bench::Samples{ms_to_first_bytes({"diff", "-u", a, b}, tools::DIFF_SIZE_LIMIT, 1, peer_bytes)};
        });
        bool recorded = false;  // the warm-up round's figures are left out, as Rounds does
        rounds.add_samples(first, [&] {
            bench::Samples f = fresh.many("calls", {a, b});
            if (f.size() != 2 * (WARM_CALLS + 1)) std::exit(2);
            if (recorded) {
                warm.insert(warm.end(), f.begin() + 1, f.begin() + WARM_CALLS + 1);
                first_faults.push_back(f[WARM_CALLS + 1]);
                warm_faults.insert(warm_faults.end(), f.begin() + WARM_CALLS + 2, f.end());
            }
            recorded = true;
            return bench::Samples{f[0]};
        });
        rounds.run(c.rounds);
        rounds.print();
        verdict.versus(c.name + ", whole process to the first 20,000 bytes", "diff -u, the same", rounds[ours],
                       rounds[peer], c.goal);
        verdict.note(fmt::format("{}: bytes read, ours {}, diff -u {}", c.name, ours_bytes, peer_bytes));
        verdict.info_within(c.name + ", first call, median", rounds.median(first), c.former_ms, "ms");
        verdict.info_within(c.name + ", warm calls (same process), median", bench::median(warm), c.former_ms, "ms");
        verdict.info(c.name + ", page faults of a first call, median", bench::median(first_faults), "");
        verdict.info(c.name + ", page faults of a warm call, median", bench::median(warm_faults), "");
        // The timed calls ran in fresh processes; this one is for the bound.
        preview(c.before, c.after);
    }
    // The card's bound: the diff is cut for the page however large the texts.
    verdict.at_most("largest preview shown", static_cast<double>(largest_preview),
                    static_cast<double>(tools::DIFF_SIZE_LIMIT + tools::DIFF_CUT_MARKER.size()), "bytes");
    std::filesystem::remove_all(dir);
    return verdict.finish();
}
