// The glob and grep tools over a large source tree, side by side with rg and
// fd, each with all its threads, walking with the same ignore behaviour
// (hidden entries walked, ignore files honoured outside a repository). Both
// sides are whole processes timed from outside alike: ours is this program
// again ("--run glob|grep ROOT [PATTERN]", printing the tool's text), run in
// turn with the peer, page cache warm. The tree is named by QUELT_LINUX_TREE
// (scripts/bench prepares a Linux source tree); without it nothing runs.
//
// grep stops at 300 lines and says so, so a pattern with many thousands of
// matches is also run against `rg ... | head -n 300`: the peer then stops at
// its 300th line too.
// Exits 1 when a goal is missed or the two sides disagree on what they found.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "side_by_side.h"
#include "tools/search.h"

namespace {

const char* const NEVER = "zqxjkv_never_matches_anything";
const char* const FEW_HUNDRED = "EXPORT_SYMBOL_GPL\\(usb_[a-m]\\w*\\)";
// Many thousands of lines: far past what grep shows.
const char* const MANY = "EXPORT_SYMBOL_GPL\\(";
constexpr int ROUNDS = 15;

std::string tree() {
    const char* t = std::getenv("QUELT_LINUX_TREE");
    struct stat st {};
    if (!t || ::stat(t, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return t;
}

// The work of one of our processes: the tool's text on standard output.
int run_tool(int argc, char** argv) {
    std::string_view mode = argv[2];
    std::string root = argc > 3 ? argv[3] : "";
    tools::ToolOutcome r;
    if (mode == "glob" && argc == 4)
        r = tools::glob_tool(root, root, "**/*.c");
    else if (mode == "grep" && argc == 5)
        r = tools::grep_tool(root, root, argv[4], "", false);
    else
        return 2;
    std::fwrite(r.output.data(), 1, r.output.size(), stdout);
    std::fputc('\n', stdout);
    return r.ok ? 0 : 1;
}

size_t output_lines(const std::string& out) {
    size_t lines = 0;
    for (char c : out) lines += c == '\n';
    return lines;
}

// The lines the tool's text shows, and what it says it found: those plus
// the number a "[N more not shown; ...]" marker gives; no other marker counts.
size_t tool_shown(const std::string& out) {
    if (out == "No files match.\n" || out == "No matches.\n") return 0;
    size_t lines = output_lines(out);
    return out.rfind("\n[") == std::string::npos ? lines : lines - 1;
}
size_t tool_found(const std::string& out) {
    size_t marker = out.rfind("\n[");
    if (marker == std::string::npos) return tool_shown(out);
    return tool_shown(out) + std::strtoul(out.c_str() + marker + 2, nullptr, 10);
}

bool fd_has_no_require_git() {
    try {
        return bench::run({"fdfind", "--no-require-git", "--version"}).status == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// One contestant: one sample per round, the time of its whole process; what
// it found is kept from the last round.
struct Side {
    bench::Args argv;
    bool ours = false;
    size_t found = 0;
    size_t shown = 0;
    bool stopped = false;  // ours: the text ends saying the search stopped at its limit
    bool failed = false;

    bench::Samples once() {
        bench::RunResult r;
        double ms = bench::time_ms([&] { r = bench::run(argv, true); });
        // rg and fd exit 1 when they find nothing.
        if (r.status != 0 && !(r.status == 1 && !ours && r.out.empty())) failed = true;
        found = ours ? tool_found(r.out) : output_lines(r.out);
        shown = ours ? tool_shown(r.out) : found;
        stopped = ours && r.out.find("\n[stopped at ") != std::string::npos;
        return {ms};
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "--run") return run_tool(argc, argv);

    const std::string root = tree();
    if (root.empty()) {
        std::printf("QUELT_LINUX_TREE is not set: nothing measured\n");
        return 0;
    }
    const bench::Args rg = {"rg", "--hidden", "--no-require-git", "--max-filesize", "2M", "-n", "--no-heading", "--"};
    auto rg_for = [&](const char* pattern) {
        bench::Args a = rg;
        a.push_back(pattern);
        a.push_back(root);
        return a;
    };
    bench::Args fd = {"fdfind", "--hidden", "-t", "f", "-g", "*.c", root};
    // fd before 8.7 has no --no-require-git; scripts/bench makes the tree a
    // repository so that it honours .gitignore files all the same.
    if (fd_has_no_require_git()) fd.insert(fd.begin() + 2, "--no-require-git");
    // The peer of the cut: its pipe ends at the 300th line, which stops rg.
    std::string rg_cut;
    for (const auto& arg : rg_for(MANY)) rg_cut += "'" + arg + "' ";
    rg_cut += "| head -n " + std::to_string(tools::GREP_SHOWN);

    Side grep_literal{{"/proc/self/exe", "--run", "grep", root, NEVER}, true};
    Side rg_literal{rg_for(NEVER)};
    Side grep_regex{{"/proc/self/exe", "--run", "grep", root, FEW_HUNDRED}, true};
    Side rg_regex{rg_for(FEW_HUNDRED)};
    Side grep_many{{"/proc/self/exe", "--run", "grep", root, MANY}, true};
    Side rg_many{{"sh", "-c", rg_cut}};
    Side glob{{"/proc/self/exe", "--run", "glob", root}, true};
    Side fd_glob{fd};

    // Warms the page cache so that neither side pays for the first read;
    // rg's whole answer gives what grep must count beyond the lines it shows.
    (void)rg_literal.once();
    Side rg_many_whole{rg_for(MANY)};
    (void)rg_many_whole.once();

    bench::Rounds rounds;
    rounds.add_samples("grep literal, ours", [&] { return grep_literal.once(); });
    rounds.add_samples("grep literal, rg", [&] { return rg_literal.once(); });
    rounds.add_samples("grep regex, ours", [&] { return grep_regex.once(); });
    rounds.add_samples("grep regex, rg", [&] { return rg_regex.once(); });
    rounds.add_samples("grep many matches, ours", [&] { return grep_many.once(); });
    rounds.add_samples("grep many matches, rg | head -n 300", [&] { return rg_many.once(); });
    rounds.add_samples("glob **/*.c, ours", [&] { return glob.once(); });
    rounds.add_samples("glob **/*.c, fdfind", [&] { return fd_glob.once(); });
    rounds.run(ROUNDS);
    rounds.print();

    bench::Verdict v("search tools over a kernel source tree");
    v.require("every run succeeded",
              !(grep_literal.failed || rg_literal.failed || grep_regex.failed || rg_regex.failed || grep_many.failed ||
                rg_many.failed || rg_many_whole.failed || glob.failed || fd_glob.failed));
    // The tool shows at most 300 lines; rg shows them all.
    auto shown = [](size_t n) { return std::min(n, tools::GREP_SHOWN); };
    v.require("grep literal finds what rg finds", grep_literal.found == shown(rg_literal.found));
    v.require("grep regex finds what rg finds", grep_regex.found == shown(rg_regex.found));
    v.require("grep with many matches shows as many lines as rg | head",
              grep_many.shown == rg_many.found && rg_many.found == shown(rg_many_whole.found));
    v.require("grep with many matches says where it stopped",
              grep_many.stopped && rg_many_whole.found > shown(rg_many_whole.found));
    v.require("glob finds what fdfind finds", glob.found == fd_glob.found);
    v.info("grep regex lines, rg", static_cast<double>(rg_regex.found), "lines");
    v.info("grep many matches, lines rg finds", static_cast<double>(rg_many_whole.found), "lines");
    v.info("glob files, fdfind", static_cast<double>(fd_glob.found), "files");
    v.versus("grep literal", "rg", rounds["grep literal, ours"], rounds["grep literal, rg"], 1.0);
    v.versus("grep regex", "rg", rounds["grep regex, ours"], rounds["grep regex, rg"], 1.0);
    v.versus("grep many matches", "rg | head -n 300", rounds["grep many matches, ours"],
             rounds["grep many matches, rg | head -n 300"], 1.0);
    v.versus("glob **/*.c", "fdfind", rounds["glob **/*.c, ours"], rounds["glob **/*.c, fdfind"], 0.3);
    return v.finish();
}
