// The process runner's overhead: a program's output through exec_run (a
// guarded start, two pipes and the program's end polled by the calling
// thread, 8 KiB reads, the bounded capture, a sink counting bytes) against
// the same program's output through a bare pipe drained by one loop of
// 8 KiB reads that do nothing with the bytes, the floor of any piped
// capture. Judged, by the median of the ratios of runs made back to back,
// for a writer of large blocks, one of 8 KiB blocks and one of small
// blocks: a guarded start drained by the same bare loop at most 1.3 times
// the bare pipe (the guard's own cost); exec_run at most 1.7 times it, warm
// and for the first call of a fresh process (whose guard has started, as
// the program's has by then). Memory stays flat (the capture is bounded)
// while 200 MiB pass, each live chunk is one read of at most 8 KiB, and the
// output returned keeps at most 15,000 bytes at each end.
//
// Shown beside it, not judged: a bare loop doing with each read what
// exec_run must (keep it in an OutputCapture, decode it for the live
// output, hand it to the same sink). On a busy machine that work is what
// parts exec_run from the bare pipe: a reader slower than its writer keeps
// the pipe full, and then each read that frees room wakes the writer.
//
// The same program writing to /dev/null is shown too: no pipe at all. Any
// reader of a pipe pays the kernel's copies and one read per 8 KiB, so the
// ratio to /dev/null measures the pipe, not the runner. The context switches
// of this process per warm call are shown beside: the hand-offs each way
// of draining the pipe costs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "core/group_guard.h"
#include "core/runtime.h"
#include "side_by_side.h"
#include "support/wait.h"
#include "tools/exec.h"

namespace {

// What a guarded start may cost over a bare one, its pipe drained alike.
constexpr double GUARD_RATIO = 1.3;
// What exec_run may cost over the bare pipe: the guarded start (about 1.0)
// times the work each read must have (the capture, the live output's
// decoding), which the same work in a bare loop measured at 1.25-1.30 at
// loads 8-16, and at most 1.3 for exec_run's own polls over that work.
// exec_run measured 1.41-1.58 at loads 8-13 with 1 MiB writes (before the
// guard's children were born in the calls' group: 1.71-1.91). With four of
// these benches side by side next to CPU burners (loads 16-25) 10 of 28
// runs missed a row, exec_run up to 2.05 and the guarded start, which does
// what the bare pipe does, up to 1.46: at such loads the pairs' spread is
// larger than any margin.
constexpr double EXEC_RATIO = 1.7;
constexpr long FLAT_MEMORY_KIB = 1024;
// Room for the cut marker and the exit-code line around the kept bytes.
constexpr size_t OUTPUT_SLACK = 200;

struct Writer {
    const char* name;
    std::vector<std::string> argv;
    uint64_t bytes;
};

const Writer WRITERS[] = {
    {"head -c 200M /dev/zero (8 KiB writes)", {"head", "-c", "200M", "/dev/zero"}, 200ull << 20},
    {"dd, 1 MiB writes, 200 MiB", {"dd", "if=/dev/zero", "bs=1M", "count=200", "status=none"}, 200ull << 20},
    {"dd, 100-byte writes, 20 MB", {"dd", "if=/dev/zero", "bs=100", "count=200000", "status=none"}, 20000000},
};

const Writer& writer_named(const std::string& name) {
    for (const auto& w : WRITERS)
        if (name == w.name) return w;
    std::fprintf(stderr, "no writer %s\n", name.c_str());
    std::exit(2);
}

std::atomic<size_t> largest_chunk = 0;
size_t largest_output = 0;

// Counts what it is handed into `bytes` and keeps the largest chunk seen.
tools::OutputSink counting_sink(std::atomic<uint64_t>& bytes) {
    return [&bytes](const auto& chunk) {
        bytes += chunk.size();
        for (size_t seen = largest_chunk;
             chunk.size() > seen && !largest_chunk.compare_exchange_weak(seen, chunk.size());) {
        }
    };
}

void through_exec_run(const Writer& w) {
    std::atomic<uint64_t> bytes = 0;
    const tools::OutputSink sink = counting_sink(bytes);
    core::StopSignal stop;
    std::vector<std::string> args(w.argv.begin() + 1, w.argv.end());
    auto result = tools::exec_run(tools::Exec{w.argv[0], args, "/tmp", 600}, stop, sink);
    if (!result.ok || bytes != w.bytes) {
        std::fprintf(stderr, "exec_run of %s: %s, %llu bytes\n", w.name, result.output.substr(0, 200).c_str(),
                     static_cast<unsigned long long>(bytes.load()));
        std::exit(2);
    }
    largest_output = std::max(largest_output, result.output.size());
}

pid_t spawn_with_stdout(const Writer& w, posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv;
    for (const auto& a : w.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) std::exit(2);
    return pid;
}

// One pipe as large as exec_run makes it: the read end, and the write end
// the writer gets.
struct Pipe {
    int read = -1, write = -1;
};

Pipe large_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(2);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    return {fds[0], fds[1]};
}

pid_t spawn_into(const Writer& w, const Pipe& pipe) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe.write, STDOUT_FILENO);
    pid_t pid = spawn_with_stdout(w, &actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Drains `fd` to its end with blocking reads of exec_run's size; the bytes
// read.
uint64_t drain_bare(int fd) {
    char buf[tools::EXEC_READ_SIZE];
    uint64_t bytes = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n > 0)
            bytes += static_cast<uint64_t>(n);
        else if (errno != EINTR)
            break;
    }
    return bytes;
}

// The floor of any piped capture: one pipe drained by a bare loop of reads
// of exec_run's size, no threads, no capture.
void through_bare_pipe(const Writer& w) {
    const Pipe pipe = large_pipe();
    const pid_t pid = spawn_into(w, pipe);
    ::close(pipe.write);
    const uint64_t bytes = drain_bare(pipe.read);
    ::close(pipe.read);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (bytes != w.bytes) std::exit(2);
}

// The peer: the same reads by a bare loop, each landing in a capture's room,
// decoded for the live output and handed to the same sink, as exec_run does
// with every read.
void through_bare_loop_with_the_work(const Writer& w) {
    const Pipe pipe = large_pipe();
    const pid_t pid = spawn_into(w, pipe);
    ::close(pipe.write);
    std::atomic<uint64_t> bytes = 0;
    const tools::OutputSink sink = counting_sink(bytes);
    tools::OutputCapture capture;
    std::string scratch;
    for (;;) {
        std::span<char> room = capture.space(tools::EXEC_READ_SIZE);
        ssize_t n = ::read(pipe.read, room.data(), room.size());
        if (n > 0)
            sink(tools::live_chunk(capture.commit(static_cast<size_t>(n)), scratch));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(pipe.read);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (bytes != w.bytes || capture.total() != w.bytes) std::exit(2);
}

// The guard's own cost: the writer started as exec_run starts it, its pipe
// drained as the bare pipe is.
void through_guarded_start(const Writer& w) {
    const Pipe pipe = large_pipe();
    core::SpawnOptions options;
    options.program = w.argv[0];
    options.args.assign(w.argv.begin() + 1, w.argv.end());
    options.cwd = "/tmp";
    options.stdout_fd = pipe.write;
    auto started = core::start_guarded(options);
    ::close(pipe.write);
    if (!started.process) std::exit(2);
    const uint64_t bytes = drain_bare(pipe.read);
    ::close(pipe.read);
    (void)started.process->wait();
    if (bytes != w.bytes) std::exit(2);
}

// Context switches of this process, all its threads.
double switches() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

// Runs `f`, adding the context switches it took to `into`.
template <class F>
void counting_switches(bench::Samples& into, F&& f) {
    double before = switches();
    f();
    into.push_back(switches() - before);
}

// The program starts its guard at launch and takes its first call once its
// window is up, when the helper has long been waiting for requests. A fresh
// process that times its first call right after starting the guard would
// time the helper's own start too: it waits until the helper (its only
// child) sits in poll, its idle state.
void wait_until_guard_waits() {
    std::ifstream children("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    pid_t helper = 0;
    if (!(children >> helper)) {
        std::fprintf(stderr, "the guard's helper is not a child of this process\n");
        std::exit(2);
    }
    auto idle = [helper] {
        // A number while it is blocked in a system call, "running" else.
        std::ifstream syscall("/proc/" + std::to_string(helper) + "/syscall");
        std::string first;
        if (!(syscall >> first)) {
            std::fprintf(stderr, "cannot read what the guard's helper waits in\n");
            std::exit(2);
        }
        const long number = first == "running" ? -1 : std::strtol(first.c_str(), nullptr, 10);
#ifdef SYS_poll
        if (number == SYS_poll) return true;
#endif
        return number == SYS_ppoll;
    };
    if (!testing_support::wait_for(idle, std::chrono::minutes(1))) {
        std::fprintf(stderr, "the guard's helper did not come to wait for requests within a minute\n");
        std::exit(2);
    }
}

void to_dev_null(const Writer& w) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = spawn_with_stdout(w, &actions);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    bench::Fresh fresh;
    fresh.add("exec_run", [](const bench::Args& a) {
        const Writer& w = writer_named(a.at(0));
        // The program starts its guard at launch, before any window or call:
        // that cost is start-up's, not the first call's.
        core::start_group_guard();
        wait_until_guard_waits();
        return bench::time_ms([&] { through_exec_run(w); });
    });
    fresh.add("bare_pipe", [](const bench::Args& a) {
        const Writer& w = writer_named(a.at(0));
        return bench::time_ms([&] { through_bare_pipe(w); });
    });
    // For `perf stat` on one way alone (the writer's counts included, as
    // perf follows children): bench_exec --fresh repeat WAY WRITER TIMES,
    // WAY one of exec_run, the_work, guarded_start, bare_pipe.
    fresh.add("repeat", [](const bench::Args& a) {
        const std::string& way = a.at(0);
        const Writer& w = writer_named(a.at(1));
        void (*run)(const Writer&) = way == "exec_run"        ? through_exec_run
                                     : way == "the_work"      ? through_bare_loop_with_the_work
                                     : way == "guarded_start" ? through_guarded_start
                                     : way == "bare_pipe"     ? through_bare_pipe
                                                              : nullptr;
        if (!run) std::exit(2);
        const int times = std::atoi(a.at(2).c_str());
        return bench::time_ms([&] {
            for (int i = 0; i < times; ++i) run(w);
        });
    });
    if (auto code = fresh.serve(argc, argv)) return *code;

    bench::Verdict verdict("exec_run and a guarded start vs a bare pipe drained with the same reads");
    // Thread stacks and buffers of a first run belong in the baseline.
    through_exec_run(WRITERS[2]);
    const bench::MemoryUse before = bench::memory_use();

    for (const auto& w : WRITERS) {
        std::printf("%s\n", w.name);
        std::fflush(stdout);
        bench::Rounds rounds;
        bench::Samples exec_switches, work_switches, bare_switches;
        rounds.add("exec_run, warm", [&] { counting_switches(exec_switches, [&] { through_exec_run(w); }); });
        rounds.add("the same work in a bare loop, warm",
                   [&] { counting_switches(work_switches, [&] { through_bare_loop_with_the_work(w); }); });
        rounds.add("bare pipe, warm", [&] { counting_switches(bare_switches, [&] { through_bare_pipe(w); }); });
        rounds.add("guarded start, bare reads, warm", [&] { through_guarded_start(w); });
        rounds.add_samples("exec_run, first call of a fresh process",
                           [&] { return bench::Samples{fresh.once("exec_run", {w.name})}; });
        rounds.add_samples("bare pipe, first call of a fresh process",
                           [&] { return bench::Samples{fresh.once("bare_pipe", {w.name})}; });
        rounds.add("to /dev/null (no pipe)", [&] { to_dev_null(w); });
        rounds.run(9);
        rounds.print();
        std::string name = w.name;
        verdict.versus(name + ", guarded start, bare reads, warm", "bare pipe",
                       rounds["guarded start, bare reads, warm"], rounds["bare pipe, warm"], GUARD_RATIO);
        verdict.versus(name + ", exec_run, warm", "bare pipe", rounds["exec_run, warm"], rounds["bare pipe, warm"],
                       EXEC_RATIO);
        verdict.versus(name + ", exec_run, first calls", "bare pipe", rounds["exec_run, first call of a fresh process"],
                       rounds["bare pipe, first call of a fresh process"], EXEC_RATIO);
        verdict.info(name + ", the same work in a bare loop / bare pipe, warm (median of pairs)",
                     bench::median_ratio(rounds["the same work in a bare loop, warm"], rounds["bare pipe, warm"]), "");
        verdict.info(name + ", exec_run / the same work in a bare loop, warm (median of pairs)",
                     bench::median_ratio(rounds["exec_run, warm"], rounds["the same work in a bare loop, warm"]), "");
        verdict.info(name + ", exec_run / to /dev/null",
                     rounds.median("exec_run, warm") / rounds.median("to /dev/null (no pipe)"), "");
        verdict.info(name + ", bare pipe / to /dev/null",
                     rounds.median("bare pipe, warm") / rounds.median("to /dev/null (no pipe)"), "");
        verdict.info(name + ", context switches per warm call, exec_run", bench::median(exec_switches), "");
        verdict.info(name + ", context switches per warm call, the same work", bench::median(work_switches), "");
        verdict.info(name + ", context switches per warm call, bare pipe", bench::median(bare_switches), "");
    }
    const bench::MemoryUse after = bench::memory_use();
    verdict.at_most("peak memory growth over every exec_run above",
                    static_cast<double>(after.peak_kib - before.peak_kib), FLAT_MEMORY_KIB, "KiB");
    verdict.memory("this process before the runs", before);
    verdict.memory("this process after the runs", after);
    verdict.at_most("largest chunk handed to the sink", static_cast<double>(largest_chunk.load()),
                    static_cast<double>(tools::EXEC_READ_SIZE), "bytes");
    // Head and tail of 15,000 bytes each, the cut marker and the exit line.
    verdict.at_most("largest output returned", static_cast<double>(largest_output),
                    static_cast<double>(2 * tools::CAPTURE_LIMIT + OUTPUT_SLACK), "bytes");
    verdict.note("the ratio to /dev/null is the pipe's own cost: the bare pipe pays it as exec_run does");
    verdict.note(
        "a guarded start costs what a bare one does (its rows, goal 1.3): the program is born in the calls' group. "
        "exec_run's goal against the bare pipe is 1.7, not 1.3: each read must also be kept in the capture and "
        "decoded for the live output, and that work alone, in a bare loop, costs 1.25-1.30 times the bare pipe "
        "(its rows): a reader slower than its writer keeps the pipe full, and then every 8 KiB read wakes the "
        "writer (with `perf stat`, 10 runs of 1 MiB writes at load 15: 137,000 context switches for that loop, "
        "28,000 for the bare pipe, task-clock 951 vs 890 ms); reads may not grow past 8 KiB, one live chunk each. "
        "Where the scheduler puts writer and reader moves each way more than the runner does: at load 6, 10 bare "
        "pipe runs took 58 ms each (task-clock 557 ms, 23 migrations) and, a minute before, 127 ms (1,908 ms, "
        "122 migrations), as much as 10 runs of exec_run then (121-138 ms)");
    return verdict.finish();
}
