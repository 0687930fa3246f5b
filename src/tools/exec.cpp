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
#include "core/process.h"
#include "core/text.h"

namespace tools {

// ---- OutputCapture ------------------------------------------------------

OutputCapture::OutputCapture(size_t limit) : m_limit(limit) { m_head.reserve(std::min<size_t>(limit, 1 << 16)); }

void OutputCapture::feed(std::string_view bytes) {
    m_total += bytes.size();
    if (m_head.size() < m_limit) {
        size_t take = std::min(bytes.size(), m_limit - m_head.size());
        m_head.append(bytes.data(), take);
        bytes.remove_prefix(take);
    }
    if (bytes.empty() || m_limit == 0) return;
    // Only the last m_limit bytes of this feed can survive in the ring.
    if (bytes.size() >= m_limit) {
        m_ring.assign(bytes.data() + bytes.size() - m_limit, m_limit);
        m_ring_pos = 0;
        return;
    }
    if (m_ring.size() < m_limit) {
        size_t room = m_limit - m_ring.size();
        size_t take = std::min(room, bytes.size());
        m_ring.append(bytes.data(), take);
        bytes.remove_prefix(take);
        m_ring_pos = 0;
        if (bytes.empty()) return;
    }
    // The ring is full: overwrite its oldest bytes, wrapping once at most.
    size_t first = std::min(bytes.size(), m_limit - m_ring_pos);
    std::memcpy(m_ring.data() + m_ring_pos, bytes.data(), first);
    std::memcpy(m_ring.data(), bytes.data() + first, bytes.size() - first);
    m_ring_pos = (m_ring_pos + bytes.size()) % m_limit;
}

std::string OutputCapture::render() const {
    std::string tail;
    tail.reserve(m_ring.size());
    tail.append(m_ring, m_ring_pos, std::string::npos);
    tail.append(m_ring, 0, m_ring_pos);
    std::string head_text = core::lossy_utf8(m_head);
    std::string tail_text = core::lossy_utf8(tail);
    uint64_t kept = m_head.size() + m_ring.size();
    if (m_total > kept) return fmt::format("{}\n[... {} bytes cut ...]\n{}", head_text, m_total - kept, tail_text);
    return head_text + tail_text;
}

std::string cap_output(std::string_view text) {
    OutputCapture capture(CAPTURE_LIMIT);
    capture.feed(text);
    return capture.render();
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
};

// Lossy UTF-8 of one read; pure ASCII (the common case) is checked a word
// at a time and copied as it is, which keeps a fast writer from waiting on us.
std::string chunk_text(std::string_view chunk) {
    size_t i = 0;
    for (; i + 8 <= chunk.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, chunk.data() + i, 8);
        if (word & 0x8080808080808080ull) return core::lossy_utf8(chunk);
    }
    for (; i < chunk.size(); ++i)
        if (static_cast<unsigned char>(chunk[i]) >= 0x80) return core::lossy_utf8(chunk);
    return std::string(chunk);
}

void mark_done(RunState& st, bool is_out) {
    {
        std::lock_guard lock(st.mutex);
        (is_out ? st.out_done : st.err_done) = true;
    }
    st.cv.notify_all();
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
bool read_ready(RunState& st, core::UniqueFd& fd, std::string& buf) {
    for (int reads = 0; reads < 256; ++reads) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) {
            fd.reset();
            return false;
        }
        std::string_view chunk(buf.data(), static_cast<size_t>(n));
        {
            std::lock_guard lock(st.mutex);
            st.capture.feed(chunk);
        }
        if (st.sink) st.sink(chunk_text(chunk));
        if (chunk.size() < buf.size()) return true;  // it was emptied
    }
    return true;
}

struct Spawned {
    std::shared_ptr<core::GuardedProcess> process;
    core::UniqueFd out, err;
    // Readable once the child ended; closed when it could not be opened.
    core::UniqueFd exit;
};

// Reads both pipes to their ends and reaps the child, whichever comes first,
// on one thread.
void pump(const std::shared_ptr<RunState>& st, Spawned& child) {
    std::string buf(EXEC_READ_SIZE, '\0');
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
        if (fds[0].revents && !read_ready(*st, child.out, buf)) mark_done(*st, true);
        if (fds[1].revents && !read_ready(*st, child.err, buf)) mark_done(*st, false);
        if (!waiting || (!fds[2].revents && !fds[3].revents)) continue;
        waiting = false;
        // The child still runs, yet its helper is gone: waiting takes the
        // child over and lasts until it ends, while the pipes are read here.
        if (!fds[2].revents && child.exit) {
            try {
                core::spawn("exec-wait", [st, process] { mark_exited(*st, process->wait()); });
                continue;
            } catch (...) {
                // No thread: wait here, the pipes read afterwards.
            }
        }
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
int spawn_child(const Exec& request, Spawned& child) {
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
    Spawned child;
    int start_error = spawn_child(request, child);
    if (start_error != 0) {
        std::string name = core::lossy_utf8(request.program);
        if (start_error == ENOENT)
            return ToolOutcome::failure(fmt::format("{} is not installed or not on PATH.", name));
        return ToolOutcome::failure(fmt::format("Could not start {}: {}", name, core::os_error(start_error)));
    }

    auto st = std::make_shared<RunState>(sink);
    auto process = child.process;
    // The pump owns the pipes from here on. A thread that cannot be started
    // (resources exhausted) must neither throw out of here nor leave the
    // child behind: the child is killed and reaped, its pipes closed.
    auto shared_child = std::make_shared<Spawned>(std::move(child));
    try {
        core::spawn("exec-pump", [st, shared_child] { pump(st, *shared_child); });
    } catch (...) {
        process->kill_group();
        shared_child->out.reset();
        shared_child->err.reset();
        mark_done(*st, true);
        mark_done(*st, false);
        mark_exited(*st, process->wait());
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
