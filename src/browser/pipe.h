#pragma once
// The DevTools pipe of one browser: the browser reads commands from one pipe
// and writes replies and events to another, every message a JSON text ended
// by a NUL byte. No port is opened, so no other program can reach it.
//
// THREAD-SAFETY: read() on one thread and write() / close_writer() on
// another may run at the same time; each side has its own descriptor. Both
// block only their caller.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.h"

namespace browser {

// The largest message taken from the browser (a big screenshot or page
// text is a few megabytes).
inline constexpr size_t kMaxPipeMessage = 268435456;

class CdpPipe {
public:
    // Takes ownership of both descriptors: `from_browser` is read,
    // `to_browser` written.
    CdpPipe(int from_browser, int to_browser, size_t max_message = kMaxPipeMessage);
    CdpPipe(const CdpPipe&) = delete;
    CdpPipe& operator=(const CdpPipe&) = delete;

    // The next whole message; none once the browser's end has closed, a read
    // failed or a message grew past the limit (the pipe then stays ended).
    std::optional<std::string> read();
    // Writes one message and its NUL; false once writing failed. The thread
    // that writes must block SIGPIPE (the writer task does).
    bool write(std::string_view message);
    // Closes the sending side: the browser sees the end of its commands.
    void close_writer();

private:
    core::UniqueFd m_from;
    core::UniqueFd m_to;
    size_t m_max;
    bool m_ended = false;
    std::string m_buffer;  // bytes read and not yet handed out
    size_t m_begin = 0;    // where the next message starts in m_buffer
    size_t m_scanned = 0;  // no NUL before this offset
};

}  // namespace browser
