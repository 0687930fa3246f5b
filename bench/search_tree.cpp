// The glob and grep tools over a large source tree, side by side with rg and
// fd run with the same ignore behaviour (hidden entries walked, ignore files
// honoured outside a repository, one thread). The tree is named by
// QUELT_LINUX_TREE (scripts/bench prepares a Linux source tree); without it
// the tree benchmarks are skipped. After the runs the ratios are printed
// against their targets; the exit status is 1 when one is missed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tools/search.h"

extern char** environ;

namespace {

const char* const NEVER = "zqxjkv_never_matches_anything";
const char* const FEW_HUNDRED = "EXPORT_SYMBOL_GPL\\(usb_[a-m]\\w*\\)";

std::string tree() {
    const char* t = std::getenv("QUELT_LINUX_TREE");
    struct stat st {};
    if (!t || ::stat(t, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return t;
}

std::string out_file() { return fmt::format("/tmp/quelt-bench-search-{}.out", ::getpid()); }

// Runs a program with stdout to a file; the number of output lines, or -1.
long run_counting_lines(std::vector<std::string> args) {
    std::string out = out_file();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
    std::ifstream in(out);
    long lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    ::unlink(out.c_str());
    return lines;
}

bool fd_has_no_require_git() {
    static const bool has = run_counting_lines({"fdfind", "--no-require-git", "--version"}) >= 0;
    return has;
}

std::vector<std::string> rg_args(const std::string& pattern, const std::string& root) {
    return {"rg", "-j1", "--hidden", "--no-require-git", "--max-filesize", "2M", "-n", "--no-heading",
            "--", pattern, root};
}

long count_lines(const std::string& text, const char* marker_prefix) {
    if (text == "No files match." || text == "No matches.") return 0;
    long lines = 1;
    for (char c : text) lines += c == '\n';
    size_t marker = text.rfind(marker_prefix);
    if (marker != std::string::npos) {
        --lines;
        lines += std::atol(text.c_str() + marker + 2);  // "[{} more ..."
    }
    return lines;
}

void ours_glob(benchmark::State& state) {
    std::string root = tree();
    if (root.empty()) return state.SkipWithError("QUELT_LINUX_TREE is not set");
    long found = 0;
    for (auto _ : state) {
        auto r = tools::glob_tool(root, root, "**/*.c");
        found = count_lines(r.text, "\n[");
    }
    state.counters["files"] = static_cast<double>(found);
}

void fd_glob(benchmark::State& state) {
    std::string root = tree();
    if (root.empty()) return state.SkipWithError("QUELT_LINUX_TREE is not set");
    long found = 0;
    for (auto _ : state) {
        std::vector<std::string> args = {"fdfind", "-j1", "--hidden", "-t", "f", "-g", "*.c", root};
        // fd before 8.7 has no --no-require-git; scripts/bench makes the tree
        // a repository so that it honours .gitignore files all the same.
        if (fd_has_no_require_git()) args.insert(args.begin() + 3, "--no-require-git");
        found = run_counting_lines(args);
        if (found < 0) return state.SkipWithError("fdfind did not run");
    }
    state.counters["files"] = static_cast<double>(found);
}

void ours_grep(benchmark::State& state, const char* pattern) {
    std::string root = tree();
    if (root.empty()) return state.SkipWithError("QUELT_LINUX_TREE is not set");
    long found = 0;
    for (auto _ : state) {
        auto r = tools::grep_tool(root, root, pattern, "", false);
        found = count_lines(r.text, "\n[stopped");
    }
    state.counters["lines"] = static_cast<double>(found);
}

void rg_grep(benchmark::State& state, const char* pattern) {
    std::string root = tree();
    if (root.empty()) return state.SkipWithError("QUELT_LINUX_TREE is not set");
    long found = 0;
    for (auto _ : state) {
        found = run_counting_lines(rg_args(pattern, root));
        if (found < 0) return state.SkipWithError("rg did not run");
    }
    state.counters["lines"] = static_cast<double>(found);
}

void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
}

BENCHMARK(ours_glob)->Name("glob_tree/quelt")->Apply(configure);
BENCHMARK(fd_glob)->Name("glob_tree/fdfind")->Apply(configure);
BENCHMARK_CAPTURE(ours_grep, literal, NEVER)->Name("grep_literal/quelt")->Apply(configure);
BENCHMARK_CAPTURE(rg_grep, literal, NEVER)->Name("grep_literal/rg")->Apply(configure);
BENCHMARK_CAPTURE(ours_grep, regex, FEW_HUNDRED)->Name("grep_regex/quelt")->Apply(configure);
BENCHMARK_CAPTURE(rg_grep, regex, FEW_HUNDRED)->Name("grep_regex/rg")->Apply(configure);

// Keeps the median real time of each benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred)
                m_ms[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> m_ms;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::string root = tree();
    if (!root.empty()) {
        // Warm the page cache so that neither side pays for the first read.
        run_counting_lines(rg_args(NEVER, root));
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    struct Target {
        const char* name;
        const char* ours;
        const char* theirs;
        double limit;
    };
    const Target targets[] = {
        {"glob **/*.c vs fdfind", "glob_tree/quelt", "glob_tree/fdfind", 1.3},
        {"grep literal vs rg", "grep_literal/quelt", "grep_literal/rg", 1.5},
        {"grep regex vs rg", "grep_regex/quelt", "grep_regex/rg", 1.5},
    };
    bool missed = false;
    for (const auto& t : targets) {
        auto a = reporter.m_ms.find(t.ours), b = reporter.m_ms.find(t.theirs);
        if (a == reporter.m_ms.end() || b == reporter.m_ms.end() || b->second <= 0) continue;
        double ratio = a->second / b->second;
        bool ok = ratio <= t.limit;
        missed = missed || !ok;
        fmt::print("{:<24} {:8.1f} ms vs {:8.1f} ms  ratio {:.2f} (target <= {:.1f}) {}\n", t.name, a->second,
                   b->second, ratio, t.limit, ok ? "met" : "MISSED");
    }
    return missed ? 1 : 0;
}
