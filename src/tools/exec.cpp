#include "tools/exec.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fd.h"
#include "core/fs.h"
#include "core/group_guard.h"
#include "core/text.h"

namespace tools {

// ---- OutputCapture ------------------------------------------------------

namespace {
// Room for reads behind the tail once output outgrows a first buffer: the
// tail is moved back (at most `limit` bytes) once per this many bytes.
constexpr size_t TAIL_ROOM = 256 * 1024;
}  // namespace

OutputCapture::OutputCapture(size_t limit) : m_limit(limit) { m_head.reserve(std::min<size_t>(limit, 1 << 16)); }

std::span<char> OutputCapture::space(size_t n) {
    if (m_size - m_end < n) {
        size_t keep = std::min(m_end - m_from, m_limit);
        const char* kept = m_buf.get() + m_end - keep;
        // Small to begin with: most outputs never fill it.
        size_t want = m_limit + std::max(2 * n, m_buf ? TAIL_ROOM : 0);
        if (m_size < want) {
            auto bigger = std::make_unique_for_overwrite<char[]>(want);
            if (keep) std::memcpy(bigger.get(), kept, keep);
            m_buf = std::move(bigger);
            m_size = want;
        } else if (keep) {
            std::memmove(m_buf.get(), kept, keep);
        }
        m_from = 0;
        m_end = keep;
    }
    return {m_buf.get() + m_end, n};
}

std::string_view OutputCapture::commit(size_t k) {
    char* at = m_buf.get() + m_end;
    m_total += k;
    size_t to_head = 0;
    if (m_head.size() < m_limit) {
        to_head = std::min(k, m_limit - m_head.size());
        m_head.append(at, to_head);
    }
    // Bytes the head took are no part of the tail; while the head fills, the
    // same room serves every read.
    if (to_head < k) {
        if (m_from == m_end) m_from = m_end + to_head;
        m_end += k;
    }
    return {at, k};
}

void OutputCapture::feed(std::string_view bytes) {
    if (m_head.size() < m_limit) {
        size_t take = std::min(bytes.size(), m_limit - m_head.size());
        m_head.append(bytes.data(), take);
        m_total += take;
        bytes.remove_prefix(take);
    }
    if (bytes.empty()) return;
    // Only the last m_limit bytes of this feed can survive in the tail.
    if (bytes.size() >= m_limit) {
        m_total += bytes.size() - m_limit;
        bytes.remove_prefix(bytes.size() - m_limit);
        m_from = m_end;
        if (bytes.empty()) return;
    }
    auto room = space(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

std::string OutputCapture::render() const {
    size_t tail_size = std::min(m_end - m_from, m_limit);
    std::string_view tail(m_buf.get() + m_end - tail_size, tail_size);
    std::string head_text = core::lossy_utf8(m_head);
    std::string tail_text = core::lossy_utf8(tail);
    uint64_t kept = m_head.size() + tail.size();
    if (m_total > kept) return fmt::format("{}\n[... {} bytes cut ...]\n{}", head_text, m_total - kept, tail_text);
    return head_text + tail_text;
}

std::string_view live_chunk(std::string_view read, std::string& scratch) {
    // Pure ASCII (the common case) is checked 32 bytes at a time into four
    // separate words, with no early exit: no OR waits on the one before it.
    // Plain words rather than an array, which the compiler stored to the
    // stack on every step. Every byte of a large output passes here, between
    // two reads.
    const char* at = read.data();
    uint64_t a = 0, b = 0, c = 0, d = 0;
    size_t i = 0;
    for (; i + 32 <= read.size(); i += 32) {
        uint64_t w0, w1, w2, w3;
        std::memcpy(&w0, at + i, 8);
        std::memcpy(&w1, at + i + 8, 8);
        std::memcpy(&w2, at + i + 16, 8);
        std::memcpy(&w3, at + i + 24, 8);
        a |= w0;
        b |= w1;
        c |= w2;
        d |= w3;
    }
    uint64_t high = a | b | c | d;
    for (; i < read.size(); ++i) high |= static_cast<unsigned char>(at[i]);
    if (!(high & 0x8080808080808080ull) || core::is_valid_utf8(read)) return read;
    scratch = core::lossy_utf8(read);
    return scratch;
}

namespace {

// ---- one run -----------------------------------------------------------

// What the calling thread waits on besides the pipes and the child: a stop,
// a late wait's result and, on a clock other than the real one, a deadline
// that fell due. Each change is written to `wake`, which the call polls.
// Shared with the stop listener and the threads a call may start, which may
// outlive it.
struct RunState {
    std::mutex mutex;
    std::condition_variable_any cv;
    core::UniqueFd wake;  // an eventfd
    bool stop = false;
    bool exited = false;  // the late wait reaped the child
    std::optional<int> status;
    // The watcher's, on a clock other than the real one: the deadline the
    // call waits for now, numbered so that one that fell due is never taken
    // for the next.
    core::Clock::Time deadline = core::Clock::Time::max();
    uint64_t deadline_id = 0;
    uint64_t due_id = 0;  // 0: none fell due
    bool finished = false;
};

void poke(RunState& st) {
    const uint64_t one = 1;
    (void)core::write_all(st.wake.get(), {reinterpret_cast<const char*>(&one), sizeof one});
}

// The call's deadline: its time-out, then each pipe's grace. On the real
// clock the call's own poll times it. On any other clock a watcher waits on
// the clock and pokes the call once it falls due, so that time moves only
// while a wait is parked on it.
class Deadline {
public:
    Deadline(core::Clock& clock, std::shared_ptr<RunState> st)
        : m_clock(clock), m_st(std::move(st)), m_real(&clock == &core::real_clock()) {}
    ~Deadline() {
        if (!m_watcher.joinable()) return;
        {
            std::lock_guard lock(m_st->mutex);
            m_st->finished = true;
        }
        m_st->cv.notify_all();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    core::Expected<void> start() {
        if (m_real) return {};
        auto watcher = core::spawn_joinable("exec-clock", [this](std::stop_token) { watch(); });
        if (!watcher) return core::fail(watcher.error());
        m_watcher = std::move(*watcher);
        return {};
    }
    void set(core::Clock::Time at) {
        m_at = at;
        if (m_real) return;
        {
            std::lock_guard lock(m_st->mutex);
            m_st->deadline = at;
            m_id = ++m_st->deadline_id;
        }
        m_st->cv.notify_all();
    }
    bool passed() const {
        if (m_real) return m_at != core::Clock::Time::max() && m_clock.now() >= m_at;
        std::lock_guard lock(m_st->mutex);
        return m_id != 0 && m_st->due_id == m_id;
    }
    // For poll: the milliseconds left, rounded up; -1 for none.
    int poll_timeout() const {
        if (!m_real || m_at == core::Clock::Time::max()) return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(m_at - m_clock.now()).count();
        return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }

private:
    void watch() {
        RunState& st = *m_st;
        std::unique_lock lock(st.mutex);
        while (!st.finished) {
            const uint64_t id = st.deadline_id;
            const auto at = st.deadline;
            auto moved = [&] { return st.finished || st.deadline_id != id; };
            if (m_clock.wait_until(st.cv, lock, at, {}, moved)) continue;
            st.due_id = id;
            poke(st);
            m_clock.wait_until(st.cv, lock, core::Clock::Time::max(), {}, moved);
        }
    }

    core::Clock& m_clock;
    std::shared_ptr<RunState> m_st;
    const bool m_real;
    core::Clock::Time m_at = core::Clock::Time::max();
    uint64_t m_id = 0;
    std::jthread m_watcher;  // joined after `finished` is set, above
};

// Reads a pipe that poll found ready until it is empty, a few times its
// size at most so that the other pipe gets its turn; false at its end (or an
// error), when it was closed. One poll for many reads keeps a fast writer
// from waiting on us.
// Each read lands in the capture's own room and the sink is handed the same
// bytes.
bool read_ready(OutputCapture& capture, const OutputSink& sink, std::string& scratch, core::UniqueFd& fd) {
    for (int reads = 0; reads < 256; ++reads) {
        std::span<char> room = capture.space(EXEC_READ_SIZE);
        ssize_t n = ::read(fd.get(), room.data(), room.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) {
            fd.reset();
            return false;
        }
        std::string_view chunk = capture.commit(static_cast<size_t>(n));
        if (sink) sink(live_chunk(chunk, scratch));
        if (chunk.size() < room.size()) return true;  // it was emptied
    }
    return true;
}

// Streams pipes still open after their grace to the sink until their ends,
// on a thread of its own: what a program's background children write there
// misses the result but still reaches the page.
void drain_left(const OutputSink& sink, core::UniqueFd out, core::UniqueFd err) {
    auto buf = std::make_unique_for_overwrite<char[]>(EXEC_READ_SIZE);
    std::string scratch;
    while (out || err) {
        pollfd fds[2] = {{out ? out.get() : -1, POLLIN, 0}, {err ? err.get() : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            core::UniqueFd& fd = i == 0 ? out : err;
            if (!fds[i].revents) continue;
            ssize_t n = ::read(fd.get(), buf.get(), EXEC_READ_SIZE);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                fd.reset();
                continue;
            }
            if (sink) sink(live_chunk({buf.get(), static_cast<size_t>(n)}, scratch));
        }
    }
}

// A started child and our ends of its output pipes.
struct RunningChild {
    std::shared_ptr<core::GuardedProcess> process;
    core::UniqueFd out, err;
    // Readable once the child ended; closed when it could not be opened.
    core::UniqueFd exit;
};

// Starts the child; returns the errno of a failed start.
int spawn_child(const Exec& request, RunningChild& child) {
    auto out = core::make_pipe();
    if (!out) return errno;
    auto err = core::make_pipe();
    if (!err) return errno;

    // A roomier pipe lets a fast writer run ahead of our 8 KiB reads instead
    // of waking the reader for every write. Best effort.
    ::fcntl(out->write.get(), F_SETPIPE_SZ, 1 << 20);
    ::fcntl(err->write.get(), F_SETPIPE_SZ, 1 << 20);

    core::SpawnOptions options;
    options.program = request.program;
    options.args = request.args;
    options.cwd = request.cwd;
    options.stdout_fd = out->write.get();
    options.stderr_fd = err->write.get();
    // Under the guard, so that nothing it starts outlives this program.
    auto started = core::start_guarded(options);
    if (!started.process) return started.error;
    child.process = std::move(started.process);
    child.out = std::move(out->read);
    child.err = std::move(err->read);
    // Only our ends: the child writes as it would to any pipe.
    ::fcntl(child.out.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(child.err.get(), F_SETFL, O_NONBLOCK);
    // Without it (no descriptor left, or the child already reaped) the
    // link to the guard tells of the end alone.
    child.exit.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.process->pid(), 0)));
    return 0;
}

// ---- the run's states ---------------------------------------------------

// Where the child is.
enum class Child {
    Running,     // to be waited for here
    WaitedAway,  // its helper is gone: a wait of its own takes it over
    Ended,       // reaped (its status taken where it was known)
};

// Once the child ended, each pipe gets its grace to reach its end, one
// after the other; one still open then is left to a thread of its own.
enum class Grace { None, Out, Err };

// One call from its start to its outcome. This thread reads both pipes and
// learns of the child's end: no other thread has to be scheduled for a call
// to make progress or to end. What moves which state:
//   a pipe readable:        its bytes to the capture and the sink; at its
//                           end it closes
//   the child's pidfd:      Running -> Ended, reaped here
//   the guard's link:       Running -> Ended, when the helper reaped it;
//                           Running -> WaitedAway when the helper is gone
//                           and the child still runs
//   the wake, a stop:       the child is killed (once), with its note
//   the wake, the late wait: WaitedAway -> Ended
//   the deadline:           before the end, the time-out's kill (once);
//                           after it, Grace Out -> Err -> the outcome
class ExecRun {
public:
    ExecRun(const Exec& request, std::string name, const OutputSink& sink, core::Clock& clock, RunningChild child)
        : m_request(request),
          m_name(std::move(name)),
          m_sink(sink),
          m_clock(clock),
          m_child(std::move(child)),
          m_st(std::make_shared<RunState>()),
          m_deadline(clock, m_st) {}
    ~ExecRun() {
        if (m_stop) m_stop->remove_listener(m_listener);
    }
    ExecRun(const ExecRun&) = delete;
    ExecRun& operator=(const ExecRun&) = delete;

    // Sets up what wakes the call (the wake descriptor, the deadline's
    // watcher, the stop's listener) and starts the time-out. The reason
    // when that failed.
    std::optional<std::string> watch(core::StopSignal& stop) {
        m_st->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!m_st->wake) return core::os_error(errno);
        if (auto watching = m_deadline.start(); !watching) return watching.error();
        m_listener = stop.add_listener([st = m_st] {
            {
                std::lock_guard lock(st->mutex);
                st->stop = true;
            }
            poke(*st);
        });
        m_stop = &stop;
        // Saturating: the parser keeps timeouts within 1800 seconds, but a
        // larger one must mean "very long", not an overflowed deadline.
        auto now = m_clock.now();
        auto room = std::chrono::duration_cast<std::chrono::seconds>(core::Clock::Time::max() - now).count();
        m_deadline.set(m_request.timeout >= static_cast<uint64_t>(room)
                           ? core::Clock::Time::max()
                           : now + std::chrono::seconds(static_cast<int64_t>(m_request.timeout)));
        return std::nullopt;
    }

    // What cannot be watched must not be left behind: the child is killed
    // and reaped, and the call fails with the reason.
    ToolOutcome give_up(const std::string& why) {
        m_child.process->kill_group();
        (void)m_child.process->wait();
        return ToolOutcome::failure(fmt::format("Could not start {}: {}", m_name, why));
    }

    // Until the child ended and the pipes' graces are over.
    ToolOutcome run() {
        for (;;) {
            if (m_state == Child::Ended && graces_over()) return outcome();
            const bool running = m_state == Child::Running;
            // A negative descriptor is skipped by poll.
            pollfd fds[5] = {{m_child.out ? m_child.out.get() : -1, POLLIN, 0},
                             {m_child.err ? m_child.err.get() : -1, POLLIN, 0},
                             {running && m_child.exit ? m_child.exit.get() : -1, POLLIN, 0},
                             {running ? m_child.process->link() : -1, POLLIN, 0},
                             {m_st->wake.get(), POLLIN, 0}};
            if (::poll(fds, 5, m_deadline.poll_timeout()) < 0) {
                if (errno == EINTR) continue;
                return watch_failed(errno);
            }
            if (fds[0].revents) (void)read_ready(m_capture, m_sink, m_scratch, m_child.out);
            if (fds[1].revents) (void)read_ready(m_capture, m_sink, m_scratch, m_child.err);
            const bool stopped = fds[4].revents && take_wake();
            if (fds[2].revents || fds[3].revents) child_ended(fds[2].revents != 0);
            if (stopped || m_deadline.passed()) kill_once(stopped);
        }
    }

private:
    // The wake: a stop (true), or the late wait's result.
    bool take_wake() {
        uint64_t count;
        (void)!::read(m_st->wake.get(), &count, sizeof count);
        std::lock_guard lock(m_st->mutex);
        if (m_st->exited && m_state != Child::Ended) {
            m_state = Child::Ended;
            m_status = m_st->status;
        }
        return m_st->stop;
    }

    // The pidfd or the guard's link turned readable while Running.
    void child_ended(bool reaped_ready) {
        auto& process = m_child.process;
        // The child still runs, yet its helper is gone: waiting takes the
        // child over and lasts until it ends, while the pipes are read here.
        // With no thread for it, the wait is here, the pipes read afterwards.
        const bool late = !reaped_ready && m_child.exit && core::spawn("exec-wait", [st = m_st, process] {
            int ended = process->wait();
            {
                std::lock_guard lock(st->mutex);
                st->exited = true;
                if (ended != -1) st->status = ended;
            }
            poke(*st);
        });
        if (late) {
            m_state = Child::WaitedAway;
            return;
        }
        int ended = process->wait();
        if (ended != -1) m_status = ended;
        m_state = Child::Ended;
    }

    // A stop, or the time-out, before the child ended.
    void kill_once(bool stopped) {
        if (m_state == Child::Ended || m_killed) return;
        m_note = stopped ? "\n[stopped by the user]"
                         : fmt::format("\n[timed out after {} seconds and was stopped]", m_request.timeout);
        m_child.process->kill_group();
        m_killed = true;
        m_deadline.set(core::Clock::Time::max());
    }

    // Moves the graces on; true once both are over.
    bool graces_over() {
        if (m_grace == Grace::None) {
            m_grace = Grace::Out;
            m_deadline.set(m_clock.now() + std::chrono::seconds(2));
        }
        if (m_grace == Grace::Out && (!m_child.out || m_deadline.passed())) {
            m_grace = Grace::Err;
            m_deadline.set(m_clock.now() + std::chrono::seconds(2));
        }
        return m_grace == Grace::Err && (!m_child.err || m_deadline.passed());
    }

    ToolOutcome watch_failed(int error) {
        m_child.process->kill_group();
        // Waited for here only if nobody else does.
        if (m_state == Child::Running) (void)m_child.process->wait();
        return ToolOutcome::failure(fmt::format("Could not watch {}: {}", m_name, core::os_error(error)));
    }

    ToolOutcome outcome() {
        std::string text = m_capture.render();
        if (m_child.out || m_child.err) {
            auto pipes = std::make_shared<std::pair<core::UniqueFd, core::UniqueFd>>(std::move(m_child.out),
                                                                                     std::move(m_child.err));
            // With no thread for them, they are closed: a writer then gets
            // EPIPE rather than blocking on a pipe that nobody reads.
            (void)core::spawn("exec-drain", [sink = m_sink, pipes] {
                drain_left(sink, std::move(pipes->first), std::move(pipes->second));
            });
        }
        if (core::trim(text).empty()) text = "(no output)";
        text += m_note;
        if (m_status && WIFEXITED(*m_status)) {
            int code = WEXITSTATUS(*m_status);
            if (code == 0 && m_note.empty()) return ToolOutcome::success(std::move(text));
            return ToolOutcome::failure(fmt::format("{}\n[exit code {}]", text, code));
        }
        return ToolOutcome::failure(std::move(text));
    }

    const Exec& m_request;
    const std::string m_name;
    const OutputSink& m_sink;
    core::Clock& m_clock;
    RunningChild m_child;
    std::shared_ptr<RunState> m_st;
    Deadline m_deadline;
    core::StopSignal* m_stop = nullptr;  // its listener is ours while set
    uint64_t m_listener = 0;

    OutputCapture m_capture{CAPTURE_LIMIT};
    std::string m_scratch;
    Child m_state = Child::Running;
    Grace m_grace = Grace::None;
    bool m_killed = false;
    std::optional<int> m_status;
    std::string m_note;
};

}  // namespace

ToolOutcome exec_run(const Exec& request, core::StopSignal& stop, const OutputSink& sink, core::Clock& clock) {
    RunningChild child;
    const int start_error = spawn_child(request, child);
    std::string name = core::lossy_utf8(request.program);
    if (start_error == ENOENT) return ToolOutcome::failure(fmt::format("{} is not installed or not on PATH.", name));
    if (start_error != 0)
        return ToolOutcome::failure(fmt::format("Could not start {}: {}", name, core::os_error(start_error)));
    ExecRun run(request, std::move(name), sink, clock, std::move(child));
    if (auto unwatched = run.watch(stop)) return run.give_up(*unwatched);
    return run.run();
}

}  // namespace tools
