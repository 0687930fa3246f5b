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

std::string cap_output(std::string_view text) {
    OutputCapture capture(CAPTURE_LIMIT);
    capture.feed(text);
    return capture.render();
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
    uint64_t one = 1;
    (void)!::write(st.wake.get(), &one, sizeof one);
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

}  // namespace

ToolOutcome exec_run(const Exec& request, core::StopSignal& stop, const OutputSink& sink, core::Clock& clock) {
    RunningChild child;
    int start_error = spawn_child(request, child);
    const std::string name = core::lossy_utf8(request.program);
    if (start_error != 0) {
        if (start_error == ENOENT)
            return ToolOutcome::failure(fmt::format("{} is not installed or not on PATH.", name));
        return ToolOutcome::failure(fmt::format("Could not start {}: {}", name, core::os_error(start_error)));
    }
    auto& process = child.process;
    // What cannot be watched must not be left behind: the child is killed
    // and reaped, and the call fails with the reason.
    auto give_up = [&](const std::string& why) {
        process->kill_group();
        (void)process->wait();
        return ToolOutcome::failure(fmt::format("Could not start {}: {}", name, why));
    };

    auto st = std::make_shared<RunState>();
    st->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!st->wake) return give_up(core::os_error(errno));
    Deadline deadline(clock, st);
    if (auto watching = deadline.start(); !watching) return give_up(watching.error());
    uint64_t listener = stop.add_listener([st] {
        {
            std::lock_guard lock(st->mutex);
            st->stop = true;
        }
        poke(*st);
    });
    struct RemoveListener {
        core::StopSignal& stop;
        uint64_t id;
        ~RemoveListener() { stop.remove_listener(id); }
    } remove_listener{stop, listener};

    // Saturating: the parser keeps timeouts within 1800 seconds, but a
    // larger one must mean "very long", not an overflowed deadline.
    auto now = clock.now();
    auto room = std::chrono::duration_cast<std::chrono::seconds>(core::Clock::Time::max() - now).count();
    deadline.set(request.timeout >= static_cast<uint64_t>(room)
                     ? core::Clock::Time::max()
                     : now + std::chrono::seconds(static_cast<int64_t>(request.timeout)));

    // This thread reads both pipes and learns of the child's end: no other
    // thread has to be scheduled for a call to make progress or to end.
    OutputCapture capture(CAPTURE_LIMIT);
    std::string scratch;
    std::string note;
    std::optional<int> status;
    bool waiting = true;  // the child is still to be waited for here
    bool exited = false;  // it ended and was reaped
    bool killed = false;
    // Once the child ended, each pipe gets its grace to reach its end, one
    // after the other; one still open then is left to a thread of its own.
    enum class Grace { None, Out, Err } grace = Grace::None;
    for (;;) {
        if (exited) {
            if (grace == Grace::None) {
                grace = Grace::Out;
                deadline.set(clock.now() + std::chrono::seconds(2));
            }
            if (grace == Grace::Out && (!child.out || deadline.passed())) {
                grace = Grace::Err;
                deadline.set(clock.now() + std::chrono::seconds(2));
            }
            if (grace == Grace::Err && (!child.err || deadline.passed())) break;
        }
        // A negative descriptor is skipped by poll.
        pollfd fds[5] = {{child.out ? child.out.get() : -1, POLLIN, 0},
                         {child.err ? child.err.get() : -1, POLLIN, 0},
                         {waiting && child.exit ? child.exit.get() : -1, POLLIN, 0},
                         {waiting ? process->link() : -1, POLLIN, 0},
                         {st->wake.get(), POLLIN, 0}};
        if (::poll(fds, 5, deadline.poll_timeout()) < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            process->kill_group();
            // Waited for here only if nobody else does.
            if (waiting) (void)process->wait();
            return ToolOutcome::failure(fmt::format("Could not watch {}: {}", name, core::os_error(error)));
        }
        if (fds[0].revents) (void)read_ready(capture, sink, scratch, child.out);
        if (fds[1].revents) (void)read_ready(capture, sink, scratch, child.err);
        bool stopped = false;
        if (fds[4].revents) {
            uint64_t count;
            (void)!::read(st->wake.get(), &count, sizeof count);
            std::lock_guard lock(st->mutex);
            stopped = st->stop;
            if (st->exited && !exited) {
                exited = true;
                status = st->status;
            }
        }
        if (waiting && (fds[2].revents || fds[3].revents)) {
            waiting = false;
            // The child still runs, yet its helper is gone: waiting takes the
            // child over and lasts until it ends, while the pipes are read
            // here. With no thread for it, the wait is here, the pipes read
            // afterwards.
            bool late = !fds[2].revents && child.exit && core::spawn("exec-wait", [st, process] {
                int ended = process->wait();
                {
                    std::lock_guard lock(st->mutex);
                    st->exited = true;
                    if (ended != -1) st->status = ended;
                }
                poke(*st);
            });
            if (!late) {
                int ended = process->wait();
                if (ended != -1) status = ended;
                exited = true;
            }
        }
        if (!exited && !killed && (stopped || deadline.passed())) {
            note = stopped ? "\n[stopped by the user]"
                           : fmt::format("\n[timed out after {} seconds and was stopped]", request.timeout);
            process->kill_group();
            killed = true;
            deadline.set(core::Clock::Time::max());
        }
    }

    std::string text = capture.render();
    if (child.out || child.err) {
        auto pipes =
            std::make_shared<std::pair<core::UniqueFd, core::UniqueFd>>(std::move(child.out), std::move(child.err));
        // With no thread for them, they are closed: a writer then gets
        // EPIPE rather than blocking on a pipe that nobody reads.
        (void)core::spawn("exec-drain",
                          [sink, pipes] { drain_left(sink, std::move(pipes->first), std::move(pipes->second)); });
    }

    if (core::trim(text).empty()) text = "(no output)";
    text += note;
    if (status && WIFEXITED(*status)) {
        int code = WEXITSTATUS(*status);
        if (code == 0 && note.empty()) return ToolOutcome::success(std::move(text));
        return ToolOutcome::failure(fmt::format("{}\n[exit code {}]", text, code));
    }
    return ToolOutcome::failure(std::move(text));
}

}  // namespace tools
