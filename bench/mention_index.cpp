// The mention index at its largest: 300,000 entries. Searches (scored,
// scoped, Persian, empty), the index file both ways, a batch merge and a
// full walk of a generated tree; then the checked targets:
//   - the full walk of a large source tree (QUELT_LINUX_TREE, prepared by
//     scripts/bench) takes at most 1.1 times `find -printf '%T@ %p\n'`
//     listing the same tree, both whole processes run in turn so a change
//     of machine load hits both alike. find reads every entry's time, as the
//     walk must for the index; `fdfind -j1`, which reads none, is shown
//     beside it;
//   - a search over 300,000 entries answers within 10 ms at the 99th
//     percentile, with the scoring threads the search itself chooses; the
//     same queries at 10,000, 100,000 and 300,000 entries are shown on one
//     thread and on four, with the one thread's time on the processor, which
//     tells the search's own cost from the machine's load;
//   - the index holds at most 6 MB per 100,000 entries (all heap it uses);
//   - the load's check of the source tree, which brings an index read from
//     its file in line with the disk, takes at most 1.25 times a full walk
//     that builds the index anew (both in this process, in turn).
// The exit status is 1 when a target is missed.
#include <malloc.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <fmt/format.h>

#include "mention/index_file.h"
#include "mention/refresh.h"
#include "mention/search.h"
#include "mention/walk.h"
#include "side_by_side.h"

using namespace mention;

namespace {

constexpr size_t ENTRIES = 300000;

// Paths shaped like a large repository: nested folders of common names,
// files with common extensions, one in nine named in Persian, and the
// folders' own entries.
std::vector<IndexEntry> make_entries(size_t n) {
    static const char* folders[] = {"src",      "lib", "components", "utils",  "tests",
                                    "docs",     "api", "models",     "views",  "core",
                                    "internal", "pkg", "assets",     "styles", "\u0627\u0633\u0646\u0627\u062f"};
    static const char* stems[] = {
        "index", "main",   "helpers", "config", "README", "service", "handler", "store", "\u0641\u0627\u06cc\u0644",
        "types", "routes", "app"};
    static const char* exts[] = {".ts", ".tsx", ".rs", ".go", ".py", ".md", ".json", ".css"};
    std::mt19937 rng(42);
    std::unordered_set<std::string> seen;
    std::vector<IndexEntry> out;
    out.reserve(n);
    std::string path;
    for (size_t i = 0; out.size() < n; ++i) {
        path.clear();
        size_t depth = 1 + rng() % 6;
        for (size_t d = 0; d < depth; ++d) {
            path += folders[rng() % std::size(folders)];
            path += std::to_string(rng() % 40);
            if (out.size() < n && seen.insert(path).second) out.push_back(mention_entry_new(path, 1700000000, true));
            path += '/';
        }
        path += stems[rng() % std::size(stems)];
        path += std::to_string(i);
        path += exts[rng() % std::size(exts)];
        if (out.size() < n && seen.insert(path).second)
            out.push_back(mention_entry_new(path, 1700000000 + static_cast<uint32_t>(rng() % 10000000), false));
    }
    std::sort(out.begin(), out.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.path < b.path; });
    return out;
}

// An index of `n` entries with 50 picked paths, made once per size.
IndexState& state_of(size_t n) {
    static std::map<size_t, std::unique_ptr<IndexState>> states;
    auto& s = states[n];
    if (!s) {
        s = std::make_unique<IndexState>();
        s->entries = make_entries(n);
        for (size_t i = 0; i < 50; ++i) s->picked.emplace_back(s->entries.path(i * (n / 50)));
    }
    return *s;
}

IndexState& big_state() { return state_of(ENTRIES); }

void search(benchmark::State& state, const char* query) {
    IndexState& s = big_state();
    std::atomic<uint64_t> counter{0};
    size_t hits = 0;
    for (auto _ : state) {
        auto out = mention_search(s, query, 50, SearchTicket{&counter, 0});
        if (auto* h = std::get_if<SearchHits>(&out)) hits = h->hits.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["entries"] = static_cast<double>(s.entries.size());
}

void BM_SearchScored(benchmark::State& st) { search(st, "main"); }
// The same on the calling thread alone: the scoring cost itself.
void BM_SearchScoredOneThread(benchmark::State& state) {
    IndexState& s = big_state();
    std::atomic<uint64_t> counter{0};
    for (auto _ : state) {
        auto out = detail::mention_search_threads(s, "main", 50, SearchTicket{&counter, 0}, core::real_clock(), 1);
        benchmark::DoNotOptimize(out);
    }
}
void BM_SearchScoredRare(benchmark::State& st) { search(st, "hndlr9"); }
void BM_SearchScoped(benchmark::State& st) { search(st, "src1/comp"); }
void BM_SearchPersian(benchmark::State& st) { search(st, "\u0641\u0627\u064a\u0644"); }  // Arabic yeh
void BM_SearchEmpty(benchmark::State& st) { search(st, ""); }
void BM_SearchChildren(benchmark::State& st) { search(st, "src1/"); }

void BM_IndexSerialize(benchmark::State& state) {
    IndexState& s = big_state();
    size_t bytes = 0;
    for (auto _ : state) {
        auto data = mention_index_serialize("/home/user/project", s.picked, s.entries);
        bytes = data.size();
        benchmark::DoNotOptimize(data);
    }
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_IndexParse(benchmark::State& state) {
    IndexState& s = big_state();
    const std::string data = mention_index_serialize("/home/user/project", s.picked, s.entries);
    for (auto _ : state) {
        auto loaded = mention_index_parse(data, "/home/user/project");
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_MergeBatch(benchmark::State& state) {
    const auto base = make_entries(ENTRIES);
    auto batch = make_entries(2000);
    for (auto& e : batch) e = mention_entry_new("zz/" + e.path, 1, false);
    IndexState s;
    for (auto _ : state) {
        state.PauseTiming();
        s.entries = base;  // frees the last round's list outside the timing
        auto b = batch;
        state.ResumeTiming();
        mention_index_merge(s, std::move(b));
        benchmark::DoNotOptimize(s.entries.size());
    }
}

void BM_FullWalk(benchmark::State& state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelt-bench-mention-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    const std::string root = tmpl;
    for (int d = 0; d < 200; ++d) {
        std::string dir = fmt::format("{}/dir{:03}", root, d);
        ::mkdir(dir.c_str(), 0755);
        for (int f = 0; f < 100; ++f) {
            int fd = ::open(fmt::format("{}/file{:03}.txt", dir, f).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
    }
    std::atomic<bool> stop{false};
    size_t n = 0;
    for (auto _ : state) {
        n = 0;
        mention_walk(root, "", false, stop, 300000, [&](IndexEntry) { ++n; });
    }
    state.counters["entries"] = static_cast<double>(n);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace

BENCHMARK(BM_SearchScored)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchScoredOneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchScoredRare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchScoped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchPersian)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchEmpty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchChildren)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullWalk)->Unit(benchmark::kMillisecond);

namespace {

// Heap in use by this process: small blocks and mapped ones.
size_t heap_in_use() {
    struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

std::string linux_tree() {
    const char* t = std::getenv("QUELT_LINUX_TREE");
    struct stat st {};
    if (!t || ::stat(t, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return t;
}

// The mention walk against find listing every entry with its time, as the
// walk does for the index, and against fd listing the same tree with the
// same ignore behaviour (hidden entries walked, .gitignore and .ignore files
// honoured, the global excludes file not read) without reading any entry's
// time; one thread each.
void check_walk(bench::Verdict& v) {
    const std::string root = linux_tree();
    if (root.empty()) {
        v.note("walk vs find and fdfind skipped: QUELT_LINUX_TREE is not set");
        return;
    }
    bench::Args fd = {"fdfind", "-j1", "--hidden", "--no-global-ignore-file", ".", root};
    if (bench::run({"fdfind", "--no-require-git", "--version"}).status == 0)
        fd.insert(fd.begin() + 2, "--no-require-git");
    const bench::Args find = {"find", root, "-printf", "%T@ %p\n"};
    // Whole processes: this program walks in a fresh process of its own.
    size_t walked = 0;
    bool fd_ran = true, find_ran = true, walk_ran = true;
    bench::Rounds rounds;
    rounds.add("mention_walk, whole process", [&] {
        bench::RunResult r = bench::run({"/proc/self/exe", "--walk", root}, true);
        walk_ran = walk_ran && r.status == 0;
        walked = std::strtoul(r.out.c_str(), nullptr, 10);
    });
    rounds.add("find -printf '%T@ %p\\n'", [&] { find_ran = find_ran && bench::run(find).status == 0; });
    rounds.add("fdfind -j1", [&] { fd_ran = fd_ran && bench::run(fd).status == 0; });
    rounds.run(11);  // the unrecorded first round warms the page cache for all
    rounds.print();
    v.require("find ran", find_ran);
    v.require("fdfind ran", fd_ran);
    v.require("the walk ran", walk_ran);
    v.info("walk of the source tree, entries", static_cast<double>(walked), "");
    const bench::Samples& ours = rounds["mention_walk, whole process"];
    v.versus("full walk of the source tree, whole processes", "find -printf '%T@ %p\\n'", ours,
             rounds["find -printf '%T@ %p\\n'"], 1.1);
    v.info("full walk of the source tree / fdfind -j1, which reads no times (median of pairs)",
           bench::median_ratio(ours, rounds["fdfind -j1"]), "x");
}

// Queries as a user types them: the empty query of a bare "@", prefixes,
// whole names, scoped, Persian, upper case, rare and absent.
const char* const QUERIES[] = {"",
                               "m",
                               "ma",
                               "mai",
                               "main",
                               "index",
                               "hndlr",
                               "src1/",
                               "src1/comp",
                               "README",
                               "\u0641\u0627\u064a\u0644",
                               "cfg.json",
                               "zzzq",
                               "utils/h",
                               "tsx",
                               "api12/s",
                               "components3/helpers",
                               "Ser",
                               "routes99"};

double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Every query once, each timed; `cpu` gets the calling thread's time on
// the processor for each.
template <class Search>
bench::Samples time_queries(Search search, bench::Samples* cpu = nullptr) {
    bench::Samples wall;
    for (const char* q : QUERIES) {
        const double cpu_start = thread_cpu_ms();
        wall.push_back(bench::time_ms([&] { benchmark::DoNotOptimize(search(q)); }));
        if (cpu) cpu->push_back(thread_cpu_ms() - cpu_start);
    }
    return wall;
}

struct SearchFigures {
    double chosen_p99 = 0;
    double one_thread_cpu_p99 = 0;
};

// The queries over `n` entries: as the search chooses its threads, on one
// thread and on four, in turn.
SearchFigures search_rows(bench::Verdict& v, size_t n) {
    IndexState& s = state_of(n);
    std::atomic<uint64_t> counter{0};
    const SearchTicket ticket{&counter, 0};
    bench::Samples cpu;
    bench::Rounds rounds;
    rounds.add_samples("as the search chooses",
                       [&] { return time_queries([&](const char* q) { return mention_search(s, q, 50, ticket); }); });
    rounds.add_samples("one thread", [&] {
        return time_queries(
            [&](const char* q) {
                return detail::mention_search_threads(s, q, 50, ticket, core::real_clock(), 1, SIZE_MAX);
            },
            &cpu);
    });
    rounds.add_samples("four threads", [&] {
        return time_queries(
            [&](const char* q) { return detail::mention_search_threads(s, q, 50, ticket, core::real_clock(), 4, 0); });
    });
    const int warmup = 1;
    rounds.run(40, warmup);
    cpu.erase(cpu.begin(), cpu.begin() + warmup * static_cast<std::ptrdiff_t>(std::size(QUERIES)));
    std::printf("  search over %zu entries:\n", n);
    rounds.print();
    const std::string over = fmt::format("search over {} entries, ", s.entries.size());
    for (const char* name : {"as the search chooses", "one thread", "four threads"}) {
        v.info(over + name + ", median", rounds.median(name), "ms");
        v.info(over + name + ", p99", rounds.p99(name), "ms");
    }
    v.info(over + "one thread, p99 on the processor", bench::p99(cpu), "ms");
    return {rounds.p99("as the search chooses"), bench::p99(cpu)};
}

void check_search(bench::Verdict& v) {
    for (size_t n : {10000, 100000}) search_rows(v, n);
    const SearchFigures big = search_rows(v, ENTRIES);
    constexpr double GOAL_MS = 10;
    v.at_most("search over 300,000 entries, p99", big.chosen_p99, GOAL_MS, "ms");
    if (big.chosen_p99 <= GOAL_MS) return;
    // Wall time on a busy machine is mostly time spent waiting for a core;
    // the processor time tells whether the search itself is too slow.
    const std::string why = big.one_thread_cpu_p99 <= GOAL_MS ? "the machine's load decided it"
                                                              : "the search is too slow";
    v.note(fmt::format(
        "search p99 {:.3f} ms at load {:.1f} on {} cores; on one thread the same searches spent {:.3f} ms "
        "on the processor at their p99: {}",
        big.chosen_p99, bench::Verdict::load_average(), ::sysconf(_SC_NPROCESSORS_ONLN), big.one_thread_cpu_p99, why));
}

// What an index costs in memory once loaded from its file, and once filled
// by a full walk of the source tree.
void check_memory(bench::Verdict& v) {
    const std::string file = mention_index_serialize("/home/user/project", big_state().picked, big_state().entries);
    {
        const size_t before = heap_in_use();
        auto state = std::make_unique<IndexState>();
        {
            auto loaded = mention_index_parse(file, "/home/user/project");
            state->entries = std::move(loaded->entries);
            state->picked = std::move(loaded->picked);
        }
        const double per = static_cast<double>(heap_in_use() - before) / static_cast<double>(state->entries.size());
        v.at_most("index loaded from its file, per 100,000 entries", per * 1e5 / 1e6, 6, "MB");
    }
    const std::string root = linux_tree();
    if (root.empty()) return;
    const size_t before = heap_in_use();
    auto state = std::make_unique<IndexState>();
    // The worker keeps a stamp of each folder beside the index.
    auto stamps = std::make_unique<FolderStamps>();
    {
        std::atomic<bool> stop{false};
        std::vector<IndexEntry> batch;
        mention_walk_stamped(root, "", false, stop, INDEX_ENTRY_LIMIT, [&](IndexEntry e, const FolderStamp& s) {
            if (e.is_dir()) stamps->set(e.path, s);
            batch.push_back(std::move(e));
            if (batch.size() == 2000) mention_index_append_pending(*state, batch);
        });
        mention_index_append_pending(*state, batch);
        mention_index_merge(*state, std::exchange(state->pending_entries, {}));
    }
    const double per = static_cast<double>(heap_in_use() - before) / static_cast<double>(state->entries.size());
    v.at_most("index of the source tree after its walk, folder stamps included, per 100,000 entries", per * 1e5 / 1e6,
              6, "MB");
}

// The source tree's index as its file holds it.
std::string index_file_of(const std::string& root) {
    IndexState state;
    std::atomic<bool> stop{false};
    std::vector<IndexEntry> all;
    mention_walk(root, "", false, stop, INDEX_ENTRY_LIMIT, [&](IndexEntry e) { all.push_back(std::move(e)); });
    mention_index_merge(state, std::move(all));
    return mention_index_serialize(root, {}, state.entries);
}

// What a reopened index costs before it is known to match the disk: the
// file read and its check, against a full walk that builds it anew.
void check_load(bench::Verdict& v) {
    const std::string root = linux_tree();
    if (root.empty()) {
        v.note("load's check skipped: QUELT_LINUX_TREE is not set");
        return;
    }
    const std::string file = index_file_of(root);
    std::atomic<bool> stop{false};
    bench::Rounds rounds;
    rounds.add("load and check", [&] {
        IndexState state;
        state.entries = std::move(mention_index_parse(file, root)->entries);
        FolderStamps stamps;
        (void)mention_rewalk_all(Refresh{root, state, stop, stamps, {}});
        benchmark::DoNotOptimize(state.entries.size());
    });
    rounds.add("full walk and merge", [&] {
        IndexState state;
        std::vector<IndexEntry> all;
        mention_walk(root, "", false, stop, INDEX_ENTRY_LIMIT, [&](IndexEntry e) { all.push_back(std::move(e)); });
        mention_index_merge(state, std::move(all));
        benchmark::DoNotOptimize(state.entries.size());
    });
    rounds.run(11);
    rounds.print();
    v.versus("the load's check of the source tree", "its full walk", rounds["load and check"],
             rounds["full walk and merge"], 1.25);
}

}  // namespace

// The walk alone, as a process of its own: prints the number of entries.
int walk_only(const std::string& root) {
    std::atomic<bool> stop{false};
    size_t walked = 0;
    mention_walk(root, "", false, stop, INDEX_ENTRY_LIMIT, [&](IndexEntry) { ++walked; });
    std::printf("%zu\n", walked);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--walk") return walk_only(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bench::Verdict v("mention index");
    check_memory(v);
    check_search(v);
    check_walk(v);
    check_load(v);
    return v.finish();
}
