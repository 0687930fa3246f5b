#include "tools/exec.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <poll.h>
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
    // Pure ASCII (the common case) is checked a word at a time, with no
    // early exit so that the loop vectorises.
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= read.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, read.data() + i, 8);
        high |= word;
    }
    for (; i < read.size(); ++i) high |= static_cast<unsigned char>(read[i]);
    if (!(high & 0x8080808080808080ull) || core::is_valid_utf8(read)) return read;
    scratch = core::lossy_utf8(read);
    return scratch;
}

namespace {

// ---- one run -----------------------------------------------------------

// Shared by the runner and its pump; the pump may outlive exec_run, so both
// hold it by shared_ptr.
struct RunState {
    explicit RunState(OutputSink s) : sink(std::move(s)) {}

    std::mutex mutex;
    std::condition_variable_any cv;
    OutputCapture capture{CAPTURE_LIMIT};  // guarded by mutex
    bool exited = false;                   // the child ended and was reaped
    std::optional<int> status;             // its wait status, when known
    bool stop = false;
    bool out_done = false, err_done = false;
    const OutputSink sink;
    std::string scratch;  // the pump's, for live chunks that need decoding
};

// The caller waits for the pipes only once the child has ended: an end of a
// pipe before then wakes nobody, so a call that ends normally wakes its
// caller once.
void mark_done(RunState& st, bool is_out) {
    bool waited_for;
    {
        std::lock_guard lock(st.mutex);
        (is_out ? st.out_done : st.err_done) = true;
        waited_for = st.exited;
    }
    if (waited_for) st.cv.notify_all();
}

void mark_exited(RunState& st, int status) {
    {
        std::lock_guard lock(st.mutex);
        st.exited = true;
        if (status != -1) st.status = status;
    }
    st.cv.notify_all();
}

// Reads a pipe that poll found ready until it is empty, a few times its
// size at most so that the other pipe gets its turn; false at its end (or an
// error), when it was closed. One poll for many reads keeps a fast writer
// from waiting on us.
// Each read lands in the capture's own room (render() never looks there, so
// the read itself needs no lock) and the sink is handed the same bytes.
bool read_ready(RunState& st, core::UniqueFd& fd) {
    for (int reads = 0; reads < 256; ++reads) {
        std::span<char> room;
        {
            std::lock_guard lock(st.mutex);
            room = st.capture.space(EXEC_READ_SIZE);
        }
        ssize_t n = ::read(fd.get(), room.data(), room.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) {
            fd.reset();
            return false;
        }
        std::string_view chunk;
        {
            std::lock_guard lock(st.mutex);
            chunk = st.capture.commit(static_cast<size_t>(n));
        }
        if (st.sink) st.sink(live_chunk(chunk, st.scratch));
        if (chunk.size() < room.size()) return true;  // it was emptied
    }
    return true;
}

// A started child and our ends of its output pipes.
struct RunningChild {
    std::shared_ptr<core::GuardedProcess> process;
    core::UniqueFd out, err;
    // Readable once the child ended; closed when it could not be opened.
    core::UniqueFd exit;
};

// Reads both pipes to their ends and reaps the child, whichever comes first,
// on one thread.
void pump(const std::shared_ptr<RunState>& st, RunningChild& child) {
    auto& process = child.process;
    bool waiting = true;  // the child is still to be waited for here
    while (child.out || child.err || waiting) {
        // A negative descriptor is skipped by poll.
        pollfd fds[4] = {{child.out ? child.out.get() : -1, POLLIN, 0},
                         {child.err ? child.err.get() : -1, POLLIN, 0},
                         {waiting && child.exit ? child.exit.get() : -1, POLLIN, 0},
                         {waiting ? process->link() : -1, POLLIN, 0}};
        if (::poll(fds, 4, -1) < 0) {
            if (errno == EINTR) continue;
            break;  // no memory for the poll: the pipes are given up below
        }
        if (fds[0].revents && !read_ready(*st, child.out)) mark_done(*st, true);
        if (fds[1].revents && !read_ready(*st, child.err)) mark_done(*st, false);
        if (!waiting || (!fds[2].revents && !fds[3].revents)) continue;
        waiting = false;
        // The child still runs, yet its helper is gone: waiting takes the
        // child over and lasts until it ends, while the pipes are read here.
        // With no thread for it, the wait is here, the pipes read afterwards.
        if (!fds[2].revents && child.exit &&
            core::spawn("exec-wait", [st, process] { mark_exited(*st, process->wait()); }))
            continue;
        mark_exited(*st, process->wait());
    }
    if (child.out) {
        child.out.reset();
        mark_done(*st, true);
    }
    if (child.err) {
        child.err.reset();
        mark_done(*st, false);
    }
    if (waiting) mark_exited(*st, process->wait());
}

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
    if (start_error != 0) {
        std::string name = core::lossy_utf8(request.program);
        if (start_error == ENOENT)
            return ToolOutcome::failure(fmt::format("{} is not installed or not on PATH.", name));
        return ToolOutcome::failure(fmt::format("Could not start {}: {}", name, core::os_error(start_error)));
    }

    auto st = std::make_shared<RunState>(sink);
    auto process = child.process;
    // The pump owns the pipes from here on. Without a thread for it the
    // child must not be left behind: it is killed and reaped, and the call
    // fails with the reason.
    auto shared_child = std::make_shared<RunningChild>(std::move(child));
    if (auto pumping = core::spawn("exec-pump", [st, shared_child] { pump(st, *shared_child); }); !pumping) {
        process->kill_group();
        (void)process->wait();
        return ToolOutcome::failure(
            fmt::format("Could not start {}: {}", core::lossy_utf8(request.program), pumping.error()));
    }
    uint64_t listener = stop.add_listener([st] {
        {
            std::lock_guard lock(st->mutex);
            st->stop = true;
        }
        st->cv.notify_all();
    });

    std::string note;
    // Saturating: the parser keeps timeouts within 1800 seconds, but a
    // larger one must mean "very long", not an overflowed deadline.
    auto now = clock.now();
    auto room = std::chrono::duration_cast<std::chrono::seconds>(core::Clock::Time::max() - now).count();
    auto deadline = request.timeout >= static_cast<uint64_t>(room)
                        ? core::Clock::Time::max()
                        : now + std::chrono::seconds(static_cast<int64_t>(request.timeout));
    {
        std::unique_lock lock(st->mutex);
        clock.wait_until(st->cv, lock, deadline, {}, [&] { return st->exited || st->stop; });
        if (!st->exited) {
            note = st->stop ? "\n[stopped by the user]"
                            : fmt::format("\n[timed out after {} seconds and was stopped]", request.timeout);
            process->kill_group();
            clock.wait_until(st->cv, lock, core::Clock::Time::max(), {}, [&] { return st->exited; });
        }
    }
    stop.remove_listener(listener);

    std::string text;
    std::optional<int> status;
    {
        // A pipe still open after its grace is left to the pump; what it
        // reads later streams to the page but misses this result.
        std::unique_lock lock(st->mutex);
        clock.wait_until(st->cv, lock, clock.now() + std::chrono::seconds(2), {}, [&] { return st->out_done; });
        clock.wait_until(st->cv, lock, clock.now() + std::chrono::seconds(2), {}, [&] { return st->err_done; });
        text = st->capture.render();
        status = st->status;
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
