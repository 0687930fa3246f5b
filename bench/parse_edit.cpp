// Parsing an edit_file call on a 1 MiB file: read the file, replace one
// line, make the diff the approval card shows. Target: at most 30 ms, warm
// and for the first call timed inside a fresh process.
//
// Peer, run in turn with ours: the same three steps by standard tools,
// `sed` replacing the line and `diff -u` of the file against the result
// (one shell, two processes). Compared in the same scope: whole processes
// timed alike from here, ours a fresh process parsing the call once and
// writing the card's diff, as the peer writes its diff; shown as the median
// of the ratios of pairs run back to back, with no goal set on it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "side_by_side.h"
#include "tools/parse.h"
#include "workspace/paths.h"

namespace {

constexpr double TARGET_MS = 30;

// The card's diff.
std::string parse_once(const std::string& root) {
    workspace::WorkspaceFolders folders{root, {}};
    tools::ToolCall call;
    call.id = "b";
    call.tool = "edit_file";
    call.chat = "c";
    call.args = {{"path", "big.txt"}, {"old_text", "line 20000 of the big file\n"}, {"new_text", "changed\n"}};
    auto parsed = tools::tools_parse_call(call, folders);
    if (!parsed) {
        std::fprintf(stderr, "parse failed: %s\n", parsed.error().c_str());
        std::exit(2);
    }
    return parsed->view.detail;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Fresh fresh;
    fresh.add("parse", [](const bench::Args& a) { return bench::time_ms([&] { parse_once(a.at(0)); }); });
    fresh.add("parse_shown", [](const bench::Args& a) -> double {
        std::string diff = parse_once(a.at(0));
        std::fwrite(diff.data(), 1, diff.size(), stdout);
        std::fflush(stdout);
        std::exit(0);
    });
    if (auto code = fresh.serve(argc, argv)) return *code;

    bench::Verdict verdict("parse of an edit_file call on a 1 MiB file vs sed | diff -u");
    auto dir = std::filesystem::temp_directory_path() / ("quelt-bench-parse-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string root = std::filesystem::canonical(dir).string();
    std::string text;
    for (int i = 0; text.size() < 1024 * 1024; ++i) text += "line " + std::to_string(i) + " of the big file\n";
    std::ofstream(dir / "big.txt", std::ios::binary) << text;
    if (::chdir(root.c_str()) != 0) return 2;

    const bench::Args peer_argv = {
        "sh", "-c", "sed 's/^line 20000 of the big file$/changed/' big.txt | diff -u big.txt -; test $? = 1"};
    const char* ours = "tools_parse_call, fresh process (whole)";
    const char* peer = "sed | diff -u (whole processes)";
    bench::Rounds rounds;
    rounds.add(ours, [&] {
        if (bench::run({"/proc/self/exe", "--fresh", "parse_shown", root}).status != 0) std::exit(2);
    });
    rounds.add(peer, [&] {
        if (bench::run(peer_argv).status != 0) std::exit(2);
    });
    rounds.add("tools_parse_call, warm", [&] { parse_once(root); });
    rounds.add_samples("tools_parse_call, first call timed inside a fresh process",
                       [&] { return bench::Samples{fresh.once("parse", {root})}; });
    rounds.run(15);
    rounds.print();
    verdict.at_most("warm median", rounds.median("tools_parse_call, warm"), TARGET_MS, "ms");
    verdict.at_most("first-call median", rounds.median("tools_parse_call, first call timed inside a fresh process"),
                    TARGET_MS, "ms");
    bench::Samples ratios;
    for (size_t r = 0; r < rounds[ours].size(); ++r) ratios.push_back(rounds[ours][r] / rounds[peer][r]);
    verdict.note(fmt::format("whole processes, ours / sed | diff -u: min {:.2f}, median {:.2f}, max {:.2f}",
                             *std::min_element(ratios.begin(), ratios.end()), bench::median(ratios),
                             *std::max_element(ratios.begin(), ratios.end())));
    std::filesystem::remove_all(dir);
    return verdict.finish();
}
