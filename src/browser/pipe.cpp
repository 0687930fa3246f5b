/*
 * Splits the byte stream from the browser into NUL-ended messages and writes commands each
 * followed by a NUL. read keeps one growing buffer of unread bytes. m_begin marks the next message
 * and m_scanned the point before which no NUL exists, so each byte is searched only once. Once
 * read gives up, the pipe stays ended and its buffer is freed.
 */
#include "browser/pipe.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/uio.h>
#include <unistd.h>

#include "core/fs.h"

namespace browser {

namespace {

constexpr size_t kReadChunk = 1 << 16;

}  // namespace

CdpPipe::CdpPipe(int from_browser, int to_browser, size_t max_message)
    : m_from(from_browser), m_to(to_browser), m_max(max_message) {}


std::optional<std::string> CdpPipe::read() {
    if (m_ended) return std::nullopt;
    for (;;) {
        size_t nul = m_buffer.find('\0', m_scanned);
        if (nul != std::string::npos) {
            std::string message;
            if (m_begin == 0 && nul + 1 == m_buffer.size()) {
                // The usual case for a big reply: the buffer is the message.
                message = std::move(m_buffer);
                message.pop_back();
                m_buffer.clear();
                m_begin = m_scanned = 0;
            } else {
                // Later messages stay in the buffer. Moving m_begin past the NUL keeps them for
                // the next calls without a copy.
                message.assign(m_buffer, m_begin, nul - m_begin);
                m_begin = m_scanned = nul + 1;
            }
            return message;
        }
        m_scanned = m_buffer.size();
        // Stops once the unfinished message is already larger than the limit. The check comes
        // before each read, so the buffer grows at most one chunk past it.
        if (m_buffer.size() - m_begin > m_max) break;
        // Drops the messages already handed out before growing, so the buffer holds only the
        // current message and what follows it.
        if (m_begin > 0) {
            m_buffer.erase(0, m_begin);
            m_scanned -= m_begin;
            m_begin = 0;
        }
        const size_t had = m_buffer.size();
        m_buffer.resize(had + kReadChunk);
        ssize_t n;
        do {
            n = ::read(m_from.get(), m_buffer.data() + had, kReadChunk);
        } while (n < 0 && errno == EINTR);
        // The buffer shrinks back to the bytes actually read. Zero means the browser closed its
        // end and a negative count means a failed read; both end the pipe.
        m_buffer.resize(had + (n > 0 ? size_t(n) : 0));
        if (n <= 0) break;
    }
    m_ended = true;
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    return std::nullopt;
}

bool CdpPipe::write(std::string_view message) {
    if (!m_to) return false;
    // The NUL is passed as a second part, so the message needs no copy to append it.
    const std::string_view parts[2] = {message, std::string_view("\0", 1)};
    if (core::write_all(m_to.get(), parts)) return true;
    if (errno == EPIPE) {
        // The signal the closed pipe raised waits, blocked, on this
        // thread: take it so that nothing else ever sees it.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        timespec now{};
        (void)sigtimedwait(&pipe_signal, nullptr, &now);
    }
    return false;
}

// Resetting the descriptor closes it, and write then returns false from its first check.
void CdpPipe::close_writer() { m_to.reset(); }

}  // namespace browser
