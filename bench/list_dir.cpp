// list_dir of one folder holding 100,000 entries (a mix of files and
// folders, some names not ASCII), the way the tool lists and sorts it.
//
// Goal: the first call of a fresh process at most 0.5 times `ls -U`, both
// whole processes timed alike from here (start to exit), run in turn (median
// of the ratios of pairs run back to back). The peer at its best: every name
// read and folders marked, in the order the folder gives them (no sorting,
// which list_dir does on top); it writes every name where list_dir's answer
// holds the first 1,000, so our process writes its answer to standard output
// too. A sorted `ls` (folders first) is shown beside it. Targets besides: at
// most 200 ms for warm repeats and for the first call timed inside a fresh
// process; the answer shows at most 1,000 names.
//
// Floors shown beside: this program started and ended doing nothing, `ls`
// of an empty folder, and a fresh process that only reads the 100,000 names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "side_by_side.h"
#include "tools/file_tools.h"

namespace {

constexpr int ENTRIES = 100000;
constexpr double TARGET_MS = 200;

class Folder {
public:
    explicit Folder(int entries) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quelt-bench-list-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        m_root = tmpl;
        m_dir = m_root + "/big";
        ::mkdir(m_dir.c_str(), 0755);
        for (int i = 0; i < entries; ++i) {
            // Every tenth a folder, every seventh with a non-ASCII name.
            std::string name = i % 7 == 0 ? fmt::format("Fichier-\u00c9t\u00e9-{:06}", (i * 7919) % entries)
                                          : fmt::format("Name_{:06}.txt", (i * 7919) % entries);
            std::string path = m_dir + "/" + name;
            if (i % 10 == 0) {
                ::mkdir(path.c_str(), 0755);
            } else {
                int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd >= 0) ::close(fd);
            }
        }
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    const std::string& root() const { return m_root; }
    const std::string& dir() const { return m_dir; }

private:
    std::string m_root, m_dir;
};

size_t lines_shown = 0;

void list_once(const std::string& root, const std::string& dir) {
    auto r = tools::list_dir_tool(root, dir);
    lines_shown = static_cast<size_t>(std::count(r.output.begin(), r.output.end(), '\n')) + 1;
    if (!r.ok || r.output.find("(100000 entries)") == std::string::npos) {
        std::fprintf(stderr, "list_dir failed: %s\n", r.output.substr(0, 200).c_str());
        std::exit(2);
    }
}

// Every name of the folder read, nothing else: the floor of any listing.
size_t read_names(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    size_t n = 0;
    while (d && ::readdir(d)) ++n;
    if (d) ::closedir(d);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Fresh fresh;
    fresh.add("list_dir", [](const bench::Args& a) { return bench::time_ms([&] { list_once(a.at(0), a.at(1)); }); });
    fresh.add("list_dir_shown", [](const bench::Args& a) {
        auto r = tools::list_dir_tool(a.at(0), a.at(1));
        if (!r.ok) std::exit(2);
        std::fwrite(r.output.data(), 1, r.output.size(), stdout);
        return 0.0;
    });
    fresh.add("nothing", [](const bench::Args&) { return 0.0; });
    fresh.add("read_names", [](const bench::Args& a) { return static_cast<double>(read_names(a.at(0))); });
    if (auto code = fresh.serve(argc, argv)) return *code;

    bench::Verdict verdict("list_dir of a folder with 100,000 entries vs ls -U");
    Folder folder(ENTRIES);
    const std::string empty = folder.root() + "/empty";
    ::mkdir(empty.c_str(), 0755);
    auto ls = [](const std::string& dir) { return bench::Args{"ls", "-1", "-A", "-p", "-U", "--color=never", dir}; };
    auto sorted_ls = [](const std::string& dir) {
        return bench::Args{"ls", "-1", "-A", "-p", "--group-directories-first", "--color=never", dir};
    };
    auto whole = [](const bench::Args& argv, const bench::Args& env = {}) {
        if (bench::run(argv, false, env).status != 0) {
            std::fprintf(stderr, "%s did not run\n", argv[0].c_str());
            std::exit(2);
        }
    };
    whole(ls(folder.dir()));
    const std::string self = "/proc/self/exe";
    const char* ours = "quelt list_dir, fresh process (whole)";
    const char* peer = "ls -U (unsorted; whole)";
    const char* sorted_peer = "ls (sorted, folders first; whole)";

    bench::Rounds rounds;
    rounds.add(ours, [&] { whole({self, "--fresh", "list_dir_shown", folder.root(), folder.dir()}); });
    rounds.add(peer, [&] { whole(ls(folder.dir()), {"LC_ALL=C.UTF-8"}); });
    rounds.add(sorted_peer, [&] { whole(sorted_ls(folder.dir()), {"LC_ALL=C.UTF-8"}); });
    rounds.add("quelt list_dir, warm", [&] { list_once(folder.root(), folder.dir()); });
    rounds.add_samples("quelt list_dir, first call timed inside a fresh process", [&] {
        return bench::Samples{fresh.once("list_dir", {folder.root(), folder.dir()})};
    });
    rounds.add("floor: this program, doing nothing (whole)", [&] { whole({self, "--fresh", "nothing"}); });
    rounds.add("floor: ls of an empty folder (whole)", [&] { whole(ls(empty), {"LC_ALL=C.UTF-8"}); });
    rounds.add("floor: this program reading the names (whole)", [&] {
        whole({self, "--fresh", "read_names", folder.dir()});
    });
    rounds.run(15);
    rounds.print();

    verdict.versus("list_dir of 100,000 entries, first call of a fresh process", "ls -U", rounds[ours], rounds[peer],
                   0.5);
    verdict.info("the same / sorted ls (median of pairs)", bench::median_ratio(rounds[ours], rounds[sorted_peer]), "x");
    verdict.at_most("list_dir, median of warm calls", rounds.median("quelt list_dir, warm"), TARGET_MS, "ms");
    verdict.at_most("list_dir, median of first calls timed inside fresh processes",
                    rounds.median("quelt list_dir, first call timed inside a fresh process"), TARGET_MS, "ms");
    // The header, at most 1,000 names, and the line counting the rest.
    verdict.at_most("lines shown", static_cast<double>(lines_shown), static_cast<double>(tools::LIST_DIR_SHOWN + 2),
                    "lines");
    double reading = rounds.median("floor: this program reading the names (whole)");
    verdict.info("floor: reading the names / ls -U (medians)", reading / rounds.median(peer), "");
    verdict.info("floor: starting this program / ls -U (medians)",
                 rounds.median("floor: this program, doing nothing (whole)") / rounds.median(peer), "");
    return verdict.finish();
}
