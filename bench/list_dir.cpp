// list_dir of one folder holding 100,000 entries (a mix of files and
// folders, some names not ASCII), the way the tool lists and sorts it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/file_tools.h"

namespace {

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

void BM_ListDir100k(benchmark::State& state) {
    static Folder folder(100000);
    for (auto _ : state) {
        auto r = tools::list_dir_tool(folder.root(), folder.dir());
        if (!r.ok) state.SkipWithError(r.text.c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ListDir100k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
