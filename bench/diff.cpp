// diff_preview on the two sizes that matter: a 1 MiB file with a few
// scattered edits (the usual edit_file card; target 20 ms) and two unrelated
// 10 MiB texts (the worst a write_file card can ask for; target 1 s).
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tools/diff.h"

namespace {

// Source-like lines: mostly distinct, with the short lines real code repeats.
std::string code_text(uint32_t seed, size_t bytes, size_t vocabulary) {
    static const char* common[] = {"}\n", "\n", "    return 0;\n", "  {\n", "#include <string>\n"};
    static const char* words[] = {"value", "index", "count", "buffer", "result", "node", "table", "entry",
                                  "offset", "length", "state", "cursor", "name", "path", "limit", "item"};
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

void BM_DiffPreview_1MiB_10ScatteredEdits(benchmark::State& state) {
    std::string before = code_text(1, 1 << 20, 100000);
    std::vector<std::string> lines = lines_of(before);
    // Ten edits spread over the file: replaced, inserted and removed lines.
    for (int e = 9; e >= 0; --e) {
        size_t at = lines.size() * static_cast<size_t>(e * 2 + 1) / 20;
        switch (e % 3) {
        case 0: lines[at] = "    changed_line(" + std::to_string(e) + ");\n"; break;
        case 1: lines.insert(lines.begin() + static_cast<long>(at), "    inserted(" + std::to_string(e) + ");\n"); break;
        default: lines.erase(lines.begin() + static_cast<long>(at)); break;
        }
    }
    std::string after;
    for (const auto& l : lines) after += l;
    for (auto _ : state) benchmark::DoNotOptimize(tools::diff_preview("src/big.cpp", before, after));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(before.size() + after.size()));
}
BENCHMARK(BM_DiffPreview_1MiB_10ScatteredEdits)->Unit(benchmark::kMillisecond);

// `vocabulary` small: lines repeat a lot, so nearly every line could pair
// with many others (hardest for the exact search); large: almost every line
// is unique.
void BM_DiffPreview_Unrelated10MiB(benchmark::State& state) {
    size_t vocabulary = static_cast<size_t>(state.range(0));
    std::string before = code_text(2, 10 << 20, vocabulary);
    std::string after = code_text(3, 10 << 20, vocabulary);
    for (auto _ : state) benchmark::DoNotOptimize(tools::diff_preview("src/big.cpp", before, after));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(before.size() + after.size()));
}
BENCHMARK(BM_DiffPreview_Unrelated10MiB)->Arg(4)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
