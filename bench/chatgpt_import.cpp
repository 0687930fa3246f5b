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
//     plus a bounded working set (64 MiB + 16 MiB per compressing thread);
//   - the whole import of one 300 MiB conversation (its own export, made
//     with --one) against a loopback import server peaks below 96 MiB of
//     resident memory (a tiny import peaks at about 54 MiB, the libraries
//     and threads): such a part is compressed into a temporary file as it
//     streams, and sent from there;
//   - without a temporary folder, the scan of that 300 MiB conversation is
//     refused (its text is past the 256 MiB held in memory then) with a
//     peak below that bound, and the scan of one 100 MB conversation peaks
//     below 1.5 times its size: such a batch is compressed as it streams,
//     in memory.
// The reading stage runs in turn with its peer (A B A B, medians, see
// side_by_side.h). Each scan runs in a fresh process of this program, so its
// peak memory is its own; the two scans follow each other.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/addresses.h"
#include "chatgpt/scan.h"
#include "chatgpt/splitter.h"
#include "chatgpt/upload.h"
#include "chatgpt/zip_reader.h"
#include "side_by_side.h"
#include "support/import_server.h"

namespace {

constexpr int READING_PAIRS = 11;

// The export of `name` in .cache/chatgpt-export, made by make_big_export.py
// with `args` the first time.
std::string cached_export(const std::string& name, const bench::Args& args) {
    std::string dir = QUELT_SOURCE_DIR "/.cache/chatgpt-export";
    std::string zip = dir + "/" + name;
    struct stat st {};
    if (::stat(zip.c_str(), &st) != 0) {
        std::printf("generating %s (once; a few minutes)\n", zip.c_str());
        std::fflush(stdout);
        bench::run({"mkdir", "-p", dir});
        bench::Args make = {"python3", QUELT_SOURCE_DIR "/bench/make_big_export.py", zip};
        make.insert(make.end(), args.begin(), args.end());
        if (bench::run(make).status != 0) return {};
    }
    return zip;
}

std::string export_path() {
    if (const char* p = std::getenv("QUELT_CHATGPT_EXPORT")) return p;
    return cached_export("export-1024.zip", {"1024"});
}

// Child mode: one whole import against the server at `base`, one line
// "seconds parts peak_kib".
int import_child(const std::string& zip, const std::string& base) {
    chatgpt::ImportEnv env;
    env.api_base = base;
    env.client = app::make_import_http_client();
    uint64_t parts = 0;
    env.progress = [&](const chatgpt::ImportProgress& p) {
        if (p.phase == "uploading") parts = p.total;
    };
    core::Expected<core::OrderedJson> answer = core::fail("not run");
    double took = bench::time_ms([&] { answer = chatgpt::chatgpt_import(zip, "bench-token", env); }) / 1000;
    if (!answer) {
        std::fprintf(stderr, "import failed: %s\n", answer.error().c_str());
        return 1;
    }
    std::printf("%.3f %llu %ld\n", took, static_cast<unsigned long long>(parts), bench::memory_use().peak_kib);
    return 0;
}

// Child mode: one scan, one line "seconds parts bytes peak_kib digest".
int scan_child(const std::string& zip, unsigned threads) {
    chatgpt::ScanOptions options;
    options.gzip_threads = threads;
    core::Expected<std::vector<chatgpt::ImportPart>> parts = core::fail("not run");
    double took = bench::time_ms([&] { parts = chatgpt::run_chatgpt_import_scan(zip, options); }) / 1000;
    if (!parts) {
        std::fprintf(stderr, "scan failed: %s\n", parts.error().c_str());
        return 1;
    }
    uint64_t bytes = 0;
    std::string all_hashes;
    for (auto& p : *parts) {
        bytes += p.data.size();
        all_hashes += chatgpt::sha256_hex(p.data.read_all().value_or(std::string()));
    }
    bench::MemoryUse m = bench::memory_use();
    std::printf("%.3f %zu %llu %ld %ld %ld %ld %s\n", took, parts->size(), static_cast<unsigned long long>(bytes),
                m.peak_kib, m.uss_kib, m.pss_kib, m.rss_kib, chatgpt::sha256_hex(all_hashes).c_str());
    return 0;
}

// Child mode: one scan with no usable temporary folder, one line
// "held raw_bytes peak_kib".
int scan_without_folder_child(const std::string& zip) {
    ::setenv("TMPDIR", "/nonexistent/quelt-bench", 1);
    auto parts = chatgpt::run_chatgpt_import_scan(zip, chatgpt::ScanOptions{});
    uint64_t raw = 0;
    if (parts)
        for (auto& p : *parts) raw += p.raw_len;
    else
        std::fprintf(stderr, "scan refused: %s\n", parts.error().c_str());
    std::printf("%d %llu %ld\n", parts ? 1 : 0, static_cast<unsigned long long>(raw), bench::memory_use().peak_kib);
    return 0;
}

struct WithoutFolder {
    bool ran = false;
    bool held = false;
    double raw_mib = 0;
    double peak_mib = 0;
};

WithoutFolder scan_without_folder(const std::string& zip) {
    WithoutFolder f;
    if (zip.empty()) return f;
    auto r = bench::run({"/proc/self/exe", "--scan-without-folder-child", zip}, true);
    int held = 0;
    unsigned long long raw = 0;
    long peak_kib = 0;
    f.ran = r.status == 0 && std::sscanf(r.out.c_str(), "%d %llu %ld", &held, &raw, &peak_kib) == 3;
    f.held = held == 1;
    f.raw_mib = static_cast<double>(raw) / (1 << 20);
    f.peak_mib = peak_kib / 1024.0;
    return f;
}

struct ScanFigures {
    double seconds = 0;
    size_t parts = 0;
    uint64_t bytes = 0;
    bench::MemoryUse end;  // with the parts still held
    std::string digest;
};

bool scan_in_child(const std::string& zip, unsigned threads, ScanFigures& f) {
    auto r = bench::run({"/proc/self/exe", "--scan-child", zip, std::to_string(threads)}, true);
    if (r.status != 0) return false;
    char digest[65] = {};
    unsigned long long bytes = 0;
    if (std::sscanf(r.out.c_str(), "%lf %zu %llu %ld %ld %ld %ld %64s", &f.seconds, &f.parts, &bytes, &f.end.peak_kib,
                    &f.end.uss_kib, &f.end.pss_kib, &f.end.rss_kib, digest) != 8)
        return false;
    f.bytes = bytes;
    f.digest = digest;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--scan-child") return scan_child(argv[2], std::stoul(argv[3]));
    if (argc == 4 && std::string(argv[1]) == "--import-child") return import_child(argv[2], argv[3]);
    if (argc == 3 && std::string(argv[1]) == "--scan-without-folder-child") return scan_without_folder_child(argv[2]);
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

    // Reading stage, in turn with python's zipfile reading the same entries.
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
                     "print((time.perf_counter()-t)*1000, n)\n";
    bool complete = true;
    bench::Rounds rounds;
    rounds.add("reading, ours", [&] {
        auto dir = chatgpt::read_zip_directory(zip);
        uint64_t got = 0;
        std::vector<char> buf(chatgpt::SPLIT_READ);
        for (auto* e : selected) {
            auto reader = chatgpt::open_zip_entry(zip, *e);
            if (!dir || !reader) break;
            while (true) {
                auto n = reader->read(buf);
                if (!n || *n == 0) break;
                got += *n;
            }
        }
        complete = complete && got == raw;
    });
    rounds.add_samples("reading, python3 zipfile (64 KiB reads)", [&] {
        bench::Args args = {"python3", "-c", py, zip};
        args.insert(args.end(), names.begin(), names.end());
        auto r = bench::run(args, true);
        double ms = 0;
        unsigned long long n = 0;
        if (r.status != 0 || std::sscanf(r.out.c_str(), "%lf %llu", &ms, &n) != 2 || n != raw) complete = false;
        return bench::Samples{ms};
    });
    rounds.add("reading, unzip -p, whole process", [&] {
        bench::Args args = {"sh", "-c", "unzip -p \"$0\" \"$@\" > /dev/null", zip};
        args.insert(args.end(), names.begin(), names.end());
        bench::run(args);
    });
    // Enough pairs for the median of their ratios to hold under a load
    // that changes while they run.
    rounds.run(READING_PAIRS);
    rounds.print();

    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    ScanFigures parallel, single;
    bool scanned = scan_in_child(zip, threads, parallel) && scan_in_child(zip, 1, single);
    double parts_mib = static_cast<double>(parallel.bytes) / (1 << 20);
    std::printf("  scan, gzip on %u threads: %.2f s, %zu parts, %.1f MiB of gzip, peak RSS %.1f MiB\n", threads,
                parallel.seconds, parallel.parts, parts_mib, parallel.end.peak_kib / 1024.0);
    std::printf("  scan, gzip on 1 thread:   %.2f s, %zu parts, %.1f MiB of gzip, peak RSS %.1f MiB\n", single.seconds,
                single.parts, static_cast<double>(single.bytes) / (1 << 20), single.end.peak_kib / 1024.0);

    // One 300 MiB conversation, imported whole in a process of its own; the
    // server (here) keeps what it receives, outside that process.
    std::string one = cached_export("one-300.zip", {"300", "--one"});
    double one_seconds = 0;
    unsigned long long one_parts = 0;
    long one_peak_kib = 0;
    bool one_imported = false;
    if (!one.empty()) {
        testing_support::ImportServer server;
        auto r = bench::run({"/proc/self/exe", "--import-child", one, server.base()}, true);
        one_imported = r.status == 0 &&
                       std::sscanf(r.out.c_str(), "%lf %llu %ld", &one_seconds, &one_parts, &one_peak_kib) == 3 &&
                       server.requests(testing_support::ImportServer::Route::Start).size() == 1;
    }
    std::printf("  import of one 300 MiB conversation: %.2f s, %llu parts, peak RSS %.1f MiB\n", one_seconds, one_parts,
                one_peak_kib / 1024.0);

    // The same conversation, and one of 100 MB, without a temporary folder.
    WithoutFolder refused = scan_without_folder(one);
    std::string hundred = cached_export("one-100.zip", {"100", "--one"});
    WithoutFolder held = scan_without_folder(hundred);
    std::printf("  scan of one 300 MiB conversation without a temporary folder: %s, peak RSS %.1f MiB\n",
                refused.held ? "held" : "refused", refused.peak_mib);
    std::printf(
        "  scan of one 100 MB conversation without a temporary folder: %s, %.1f MiB of JSON, peak RSS %.1f MiB\n",
        held.held ? "held" : "refused", held.raw_mib, held.peak_mib);

    bench::Verdict v("import scan of a 1 GiB export");
    v.require("every entry read whole, by us and by the peer", complete);
    v.require("both scans finished", scanned);
    // Both time the reading inside their own process, past their start-up.
    v.versus("reading the selected entries, in-process", "python3 zipfile", rounds["reading, ours"],
             rounds["reading, python3 zipfile (64 KiB reads)"], 1.0);
    v.info("reading, ours", mib / (rounds.median("reading, ours") / 1000), "MiB/s");
    v.info("reading, python3 zipfile", mib / (rounds.median("reading, python3 zipfile (64 KiB reads)") / 1000),
           "MiB/s");
    v.info("reading, unzip -p, whole process", mib / (rounds.median("reading, unzip -p, whole process") / 1000),
           "MiB/s");
    v.require("gzip over threads gives the single-threaded bytes",
              parallel.digest == single.digest && parallel.parts == single.parts);
    if (threads > 1)
        v.ratio_at_most("scan time: gzip over the threads / on one", parallel.seconds, single.seconds, 1.0);
    v.at_most("peak memory, gzip over the threads", parallel.end.peak_kib / 1024.0, parts_mib + 64 + 16.0 * threads,
              "MiB");
    v.at_most("peak memory, gzip on one thread", single.end.peak_kib / 1024.0,
              static_cast<double>(single.bytes) / (1 << 20) + 64 + 16.0, "MiB");
    v.info("parts (gzip)", parts_mib, "MiB");
    v.require("one 300 MiB conversation imported", one_imported);
    v.at_most("peak memory, import of one 300 MiB conversation", one_peak_kib / 1024.0, 96, "MiB");
    v.require("one 300 MiB conversation refused without a temporary folder", refused.ran && !refused.held);
    v.at_most("peak memory, one 300 MiB conversation refused without a temporary folder", refused.peak_mib,
              static_cast<double>(chatgpt::MEMORY_BATCH >> 20), "MiB");
    v.require("one 100 MB conversation held without a temporary folder", held.ran && held.held);
    v.at_most("peak memory, one 100 MB conversation held without a temporary folder", held.peak_mib, 1.5 * held.raw_mib,
              "MiB");
    v.memory("scan process at its end, gzip over the threads", parallel.end);
    v.memory("scan process at its end, gzip on one thread", single.end);
    return v.finish();
}
