// list_dir of one folder holding 100,000 entries (a mix of files and
// folders, some names not ASCII), the way the tool lists and sorts it.
//
// Target: at most 200 ms, for warm repeats and for the first call in a fresh
// process alike; the answer shows at most 1,000 names. Peer, run in turn with ours: a sorted `ls` doing the same
// work (every name read, folders marked and grouped first, sorted), always a
// fresh process since that is how it runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    lines_shown = static_cast<size_t>(std::count(r.text.begin(), r.text.end(), '\n')) + 1;
    if (!r.ok || r.text.find("(100000 entries)") == std::string::npos) {
        std::fprintf(stderr, "list_dir failed: %s\n", r.text.substr(0, 200).c_str());
        std::exit(2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::Fresh fresh;
    fresh.add("list_dir", [](const bench::Args& a) { return bench::time_ms([&] { list_once(a.at(0), a.at(1)); }); });
    if (auto code = fresh.serve(argc, argv)) return *code;

    bench::Verdict verdict("list_dir of a folder with 100,000 entries vs sorted ls");
    Folder folder(ENTRIES);
    const bench::Args ls = {"ls", "-1", "-A", "-p", "--group-directories-first", "--color=never", folder.dir()};
    if (bench::run(ls).status != 0) {
        std::fprintf(stderr, "ls did not run\n");
        return 2;
    }

    bench::Rounds rounds;
    rounds.add("quelt list_dir, warm", [&] { list_once(folder.root(), folder.dir()); });
    rounds.add_samples("quelt list_dir, first call of a fresh process",
                       [&] { return bench::Samples{fresh.once("list_dir", {folder.root(), folder.dir()})}; });
    rounds.add("ls (sorted, folders first)", [&] { bench::run(ls, false, {"LC_ALL=C.UTF-8"}); });
    rounds.run(15);
    rounds.print();

    double warm = rounds.median("quelt list_dir, warm");
    double cold = rounds.median("quelt list_dir, first call of a fresh process");
    double peer = rounds.median("ls (sorted, folders first)");
    verdict.at_most("list_dir, median of warm calls", warm, TARGET_MS, "ms");
    verdict.at_most("list_dir, median of first calls in fresh processes", cold, TARGET_MS, "ms");
    // The header, at most 1,000 names, and the line counting the rest.
    verdict.at_most("lines shown", static_cast<double>(lines_shown), static_cast<double>(tools::LIST_DIR_SHOWN + 2),
                    "lines");
    verdict.info("sorted ls, median (whole process)", peer, "ms");
    verdict.info("ratio list_dir warm / ls", warm / peer, "");
    verdict.info("ratio list_dir first call / ls", cold / peer, "");
    return verdict.finish();
}
