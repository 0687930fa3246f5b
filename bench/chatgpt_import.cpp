// The import's scan of a 1 GiB export (generated once by
// bench/make_big_export.py into .cache/chatgpt-export, never the
// repository), side by side with python's zipfile reading the same entries.
//
// Targets, checked at the end (exit status 1 when one is missed):
//   - reading stage (directory, every selected entry inflated to its end
//     with its CRC-32 checked, in 64 KiB reads): at least as fast as
//     python3's zipfile reading the same entries in 64 KiB reads (its
//     fastest way here; read() of a whole 1 GiB entry is slower);
//   - the whole scan with gzip spread over the processors gives the same
//     part bytes as a scan compressing on one thread, and is faster;
//   - the scan's peak resident memory stays within the parts themselves
//     plus a bounded working set (64 MiB + 16 MiB per compressing thread).
// Each scan runs in a fresh process of this program, so its peak memory is
// its own.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "chatgpt/scan.h"
#include "chatgpt/splitter.h"
#include "chatgpt/upload.h"
#include "chatgpt/zip_reader.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Ran {
    int status = -1;
    std::string out;
};

Ran run(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    Ran r;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(fds[0]);
    return r;
}

std::string export_path() {
    if (const char* p = std::getenv("QUELT_CHATGPT_EXPORT")) return p;
    std::string dir = QUELT_SOURCE_DIR "/.cache/chatgpt-export";
    std::string zip = dir + "/export-1024.zip";
    struct stat st {};
    if (::stat(zip.c_str(), &st) != 0) {
        std::printf("generating %s (once; a few minutes)\n", zip.c_str());
        std::fflush(stdout);
        run({"mkdir", "-p", dir});
        Ran made = run({"python3", QUELT_SOURCE_DIR "/bench/make_big_export.py", zip, "1024"});
        if (made.status != 0) return {};
    }
    return zip;
}

// Child mode: one scan, one line "seconds parts bytes peak_kib digest".
int scan_child(const std::string& zip, unsigned threads) {
    chatgpt::ScanOptions options;
    options.gzip_threads = threads;
    auto start = Clock::now();
    auto parts = chatgpt::run_chatgpt_import_scan(zip, options);
    double took = seconds_since(start);
    if (!parts) {
        std::fprintf(stderr, "scan failed: %s\n", parts.error().c_str());
        return 1;
    }
    uint64_t bytes = 0;
    std::string all_hashes;
    for (auto& p : *parts) {
        bytes += p.data.size();
        all_hashes += chatgpt::sha256_hex(p.data);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %zu %llu %ld %s\n", took, parts->size(), static_cast<unsigned long long>(bytes),
                usage.ru_maxrss, chatgpt::sha256_hex(all_hashes).c_str());
    return 0;
}

struct ScanFigures {
    double seconds = 0;
    size_t parts = 0;
    uint64_t bytes = 0;
    long peak_kib = 0;
    std::string digest;
};

bool scan_in_child(const std::string& zip, unsigned threads, ScanFigures& f) {
    Ran r = run({"/proc/self/exe", "--scan-child", zip, std::to_string(threads)});
    if (r.status != 0) return false;
    char digest[65] = {};
    unsigned long long bytes = 0;
    if (std::sscanf(r.out.c_str(), "%lf %zu %llu %ld %64s", &f.seconds, &f.parts, &bytes, &f.peak_kib, digest) != 5)
        return false;
    f.bytes = bytes;
    f.digest = digest;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--scan-child") return scan_child(argv[2], std::stoul(argv[3]));
    std::string zip = export_path();
    if (zip.empty()) {
        std::printf("no export to read\n");
        return 1;
    }

    auto entries = chatgpt::read_zip_directory(zip);
    if (!entries) {
        std::printf("directory: %s\n", entries.error().c_str());
        return 1;
    }
    std::vector<const chatgpt::ZipEntry*> selected;
    uint64_t raw = 0;
    std::vector<std::string> names;
    for (auto& e : *entries) {
        if (chatgpt::select_import_entry(e)) {
            selected.push_back(&e);
            names.push_back(e.name);
            raw += e.uncompressed_size;
        }
    }
    double mib = static_cast<double>(raw) / (1 << 20);
    std::printf("export %s: %zu selected entries, %.0f MiB of JSON\n", zip.c_str(), selected.size(), mib);

    // Reading stage: best of three, ours then python's, alternating.
    double ours = 1e9, python = 1e9;
    std::string py = "import sys,time,zipfile\n"
                     "t=time.perf_counter()\n"
                     "z=zipfile.ZipFile(sys.argv[1])\n"
                     "n=0\n"
                     "for name in sys.argv[2:]:\n"
                     "    with z.open(name) as f:\n"
                     "        while True:\n"
                     "            b=f.read(65536)\n"
                     "            if not b: break\n"
                     "            n+=len(b)\n"
                     "print(time.perf_counter()-t, n)\n";
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        auto dir = chatgpt::read_zip_directory(zip);
        uint64_t got = 0;
        std::vector<char> buf(chatgpt::SPLIT_READ);
        for (auto* e : selected) {
            auto reader = chatgpt::open_zip_entry(zip, *e);
            if (!dir || !reader) return 1;
            while (true) {
                auto n = reader->read(buf);
                if (!n) {
                    std::printf("read: %s\n", n.error().c_str());
                    return 1;
                }
                if (*n == 0) break;
                got += *n;
            }
        }
        ours = std::min(ours, seconds_since(start));
        if (got != raw) return 1;
        std::vector<std::string> args = {"python3", "-c", py, zip};
        args.insert(args.end(), names.begin(), names.end());
        Ran r = run(args);
        double t = 0;
        if (r.status != 0 || std::sscanf(r.out.c_str(), "%lf", &t) != 1) {
            std::printf("python3 zipfile failed\n");
            return 1;
        }
        python = std::min(python, t);
    }
    std::vector<std::string> unzip_args = {"sh", "-c", "unzip -p \"$0\" \"$@\" > /dev/null", zip};
    unzip_args.insert(unzip_args.end(), names.begin(), names.end());
    auto unzip_start = Clock::now();
    run(unzip_args);
    double unzip = seconds_since(unzip_start);
    std::printf("reading:  ours %.2f s (%.0f MiB/s)  python3 zipfile %.2f s (%.0f MiB/s)  unzip -p %.2f s (%.0f MiB/s)\n",
                ours, mib / ours, python, mib / python, unzip, mib / unzip);

    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    ScanFigures parallel, single;
    if (!scan_in_child(zip, threads, parallel) || !scan_in_child(zip, 1, single)) {
        std::printf("scan failed\n");
        return 1;
    }
    double parts_mib = static_cast<double>(parallel.bytes) / (1 << 20);
    std::printf("scan, gzip on %u threads: %.2f s, %zu parts, %.1f MiB of gzip, peak RSS %.1f MiB\n", threads,
                parallel.seconds, parallel.parts, parts_mib, parallel.peak_kib / 1024.0);
    std::printf("scan, gzip on 1 thread:   %.2f s, %zu parts, %.1f MiB of gzip, peak RSS %.1f MiB\n", single.seconds,
                single.parts, static_cast<double>(single.bytes) / (1 << 20), single.peak_kib / 1024.0);

    bool ok = true;
    auto target = [&](bool met, const std::string& what) {
        std::printf("%s %s\n", met ? "MET   " : "MISSED", what.c_str());
        ok = ok && met;
    };
    target(ours <= python, fmt::format("reading at least as fast as python3 zipfile ({:.2f}x)", python / ours));
    target(parallel.digest == single.digest && parallel.parts == single.parts,
           "gzip over threads gives the single-threaded bytes");
    target(threads == 1 || parallel.seconds < single.seconds,
           fmt::format("gzip over {} threads is faster ({:.2f}x)", threads, single.seconds / parallel.seconds));
    double bound_mib = parts_mib + 64 + 16.0 * threads;
    target(parallel.peak_kib / 1024.0 <= bound_mib,
           fmt::format("peak memory {:.1f} MiB within parts + working set ({:.1f} MiB)", parallel.peak_kib / 1024.0,
                       bound_mib));
    double single_bound = static_cast<double>(single.bytes) / (1 << 20) + 64 + 16.0;
    target(single.peak_kib / 1024.0 <= single_bound,
           fmt::format("one-thread peak memory {:.1f} MiB within parts + working set ({:.1f} MiB)",
                       single.peak_kib / 1024.0, single_bound));
    return ok ? 0 : 1;
}
