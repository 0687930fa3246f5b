/*
 * Fakes the browser end of a DevTools pipe on two socket pairs. A reader thread splits what the
 * client writes into NUL-terminated frames and queues them for `next_frame`. When the client's
 * write end closes, the thread sets `gone`. Writes toward the client go through `write_all`,
 * optionally in pieces. The test hands the two client ends over with `take_client_ends`. The
 * destructor closes them only if they were never handed over.
 */
#include "support/fake_devtools.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

// One socket pair per direction, each used one way, so that closing one
// direction ends just that one; sockets rather than pipes so that writing
// to a client that has gone never raises SIGPIPE here.
struct FakeDevTools::Impl {
    int to_client[2] = {-1, -1};    // [0] the client reads, [1] the fake writes
    int from_client[2] = {-1, -1};  // [0] the fake reads, [1] the client writes
    bool handed_over = false;

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> frames;
    bool gone = false;
    size_t chunk = 0;
    std::mutex write_mutex;
    std::thread reader;

    void read_loop() {
        std::string buffer;
        char chunk_buf[1 << 16];
        for (;;) {
            ssize_t n = ::read(from_client[0], chunk_buf, sizeof chunk_buf);
            // Zero (the client closed its end, or the destructor shut the socket down) or an error
            // ends the loop. Bytes after the last NUL are dropped.
            if (n <= 0) break;
            buffer.append(chunk_buf, size_t(n));
            size_t nul;
            // A frame may span several reads and one read may hold several frames. "a\0b" then
            // "c\0" yields "a" and then "bc".
            while ((nul = buffer.find('\0')) != std::string::npos) {
                std::string frame = buffer.substr(0, nul);
                buffer.erase(0, nul + 1);
                {
                    std::lock_guard lock(mutex);
                    frames.push_back(std::move(frame));
                }
                cv.notify_all();
            }
        }
        {
            std::lock_guard lock(mutex);
            gone = true;
        }
        cv.notify_all();
    }

    void write_all(const std::string& bytes, size_t piece) {
        // Writes have their own mutex, so a `send` blocked on a full socket does not stop
        // `next_frame` or the reader from taking the frame mutex.
        std::lock_guard lock(write_mutex);
        if (to_client[1] < 0) return;
        size_t at = 0;
        while (at < bytes.size()) {
            // With `piece` 4, "abcdefg" plus its NUL goes out as two writes of 4 bytes.
            size_t n = piece ? std::min(piece, bytes.size() - at) : bytes.size() - at;
            ssize_t w = ::send(to_client[1], bytes.data() + at, n, MSG_NOSIGNAL);
            // A client that has gone or a failed write ends the message silently; MSG_NOSIGNAL
            // keeps SIGPIPE away.
            if (w <= 0) return;
            at += size_t(w);
        }
    }
};

FakeDevTools::FakeDevTools() : m_impl(std::make_unique<Impl>()) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_impl->to_client) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_impl->from_client) != 0)
        throw std::runtime_error("socketpair failed");
    m_impl->reader = std::thread([this] { m_impl->read_loop(); });
}

FakeDevTools::~FakeDevTools() {
    ::shutdown(m_impl->from_client[0], SHUT_RDWR);
    m_impl->reader.join();
    drop();
    ::close(m_impl->from_client[0]);
    if (!m_impl->handed_over) {
        ::close(m_impl->to_client[0]);
        ::close(m_impl->from_client[1]);
    }
}

std::pair<int, int> FakeDevTools::take_client_ends() {
    // From here on, the destructor leaves these two descriptors to the client to close.
    m_impl->handed_over = true;
    return {m_impl->to_client[0], m_impl->from_client[1]};
}

std::optional<std::string> FakeDevTools::next_frame(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_impl->mutex);
    // Frames queued before the client left can still be read after it has gone.
    if (!m_impl->cv.wait_for(lock, limit, [&] { return !m_impl->frames.empty(); })) return std::nullopt;
    std::string frame = std::move(m_impl->frames.front());
    m_impl->frames.pop_front();
    return frame;
}

void FakeDevTools::send(const std::string& text) {
    size_t chunk;
    {
        std::lock_guard lock(m_impl->mutex);
        chunk = m_impl->chunk;
    }
    m_impl->write_all(text + '\0', chunk);
}

void FakeDevTools::set_chunk_size(size_t bytes) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->chunk = bytes;
}

void FakeDevTools::send_raw(const std::string& bytes) { m_impl->write_all(bytes, 0); }

void FakeDevTools::drop() {
    std::lock_guard lock(m_impl->write_mutex);
    if (m_impl->to_client[1] >= 0) ::close(m_impl->to_client[1]);
    m_impl->to_client[1] = -1;
}

bool FakeDevTools::wait_client_gone(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->cv.wait_for(lock, limit, [&] { return m_impl->gone; });
}

}  // namespace testing_support
