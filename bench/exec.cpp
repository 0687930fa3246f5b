// The process runner's overhead and the parse of a large edit.
//
// BM_ExecRunCounting vs BM_SameCommandToDevNull: `head -c 200M /dev/zero`
// through exec_run (pipes, 8 KiB reads, capture, a sink that counts bytes)
// against the same program writing to /dev/null. The target ratio is 1.3 at
// most; rss_growth_kb shows that the capture keeps memory flat.
// BM_SameCommandToBarePipe is the floor that any piped capture pays (the
// kernel's pipe copies and 8 KiB reads), for telling our overhead apart.
// BM_ParseEditFile1MiB: tools_parse_call of an edit_file call on a 1 MiB file
// (read, replace, diff); target 30 ms at most.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/runtime.h"
#include "tools/exec.h"
#include "tools/parse.h"

extern char** environ;

namespace {

const tools::Exec HEAD_200M{"head", {"-c", "200M", "/dev/zero"}, "/tmp", 600};

long max_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_ExecRunCounting(benchmark::State& state) {
    // Warm up once so that the thread stacks and buffers are in the baseline.
    std::atomic<uint64_t> bytes = 0;
    tools::OutputSink sink = [&bytes](const std::string& chunk) { bytes += chunk.size(); };
    core::StopSignal warm;
    (void)tools::exec_run(tools::Exec{"head", {"-c", "1M", "/dev/zero"}, "/tmp", 60}, warm, sink);
    long before = max_rss_kb();
    for (auto _ : state) {
        bytes = 0;
        core::StopSignal stop;
        auto result = tools::exec_run(HEAD_200M, stop, sink);
        benchmark::DoNotOptimize(result);
        if (result.failed || bytes != 200ull * 1024 * 1024) state.SkipWithError("unexpected result");
    }
    state.counters["rss_growth_kb"] = static_cast<double>(max_rss_kb() - before);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200 * 1024 * 1024);
}
BENCHMARK(BM_ExecRunCounting)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_SameCommandToDevNull(benchmark::State& state) {
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv = {const_cast<char*>("head"), const_cast<char*>("-c"), const_cast<char*>("200M"),
                                   const_cast<char*>("/dev/zero"), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "head", &actions, nullptr, argv.data(), environ) != 0) state.SkipWithError("spawn");
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200 * 1024 * 1024);
}
BENCHMARK(BM_SameCommandToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The floor of any piped capture: the same command into a pipe drained by a
// bare loop of 8 KiB reads (no capture, no sink, no threads).
void BM_SameCommandToBarePipe(benchmark::State& state) {
    for (auto _ : state) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
        fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // as exec_run sets it
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> argv = {const_cast<char*>("head"), const_cast<char*>("-c"), const_cast<char*>("200M"),
                                   const_cast<char*>("/dev/zero"), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "head", &actions, nullptr, argv.data(), environ) != 0) state.SkipWithError("spawn");
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        char buf[8192];
        while (read(fds[0], buf, sizeof buf) > 0) {
        }
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200 * 1024 * 1024);
}
BENCHMARK(BM_SameCommandToBarePipe)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_ParseEditFile1MiB(benchmark::State& state) {
    auto root = std::filesystem::temp_directory_path() / ("quelt-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    std::string text;
    for (int i = 0; text.size() < 1024 * 1024; ++i) text += "line " + std::to_string(i) + " of the big file\n";
    std::ofstream(root / "big.txt", std::ios::binary) << text;
    workspace::WorkspaceFolders folders{std::filesystem::canonical(root).string(), {}};
    tools::Call call;
    call.id = "b";
    call.tool = "edit_file";
    call.chat = "c";
    call.args = {{"path", "big.txt"}, {"old_text", "line 20000 of the big file\n"}, {"new_text", "changed\n"}};
    for (auto _ : state) {
        auto parsed = tools::tools_parse_call(call, folders);
        if (!parsed) state.SkipWithError(parsed.error().c_str());
        benchmark::DoNotOptimize(parsed);
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_ParseEditFile1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
