#pragma once
// A WebSocket client for the loopback DevTools address: one connection,
// text messages both ways, one reader and one writer at a time.
//
// THREAD-SAFETY: read() and write_text() may run at the same time on two
// threads (one of each); close() from the writing side. Each blocks only
// its caller. The connection's network work runs on one thread of its own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/expected.h"

namespace browser {

struct WsLimits {
    uint64_t max_message = 268435456;  // also the largest single frame
    size_t write_buffer = 128 * 1024;
};

struct WsMessage {
    enum class Kind { Text, Other, End };
    Kind kind = Kind::End;
    std::string data;   // the text of a Text message
    std::string error;  // why the stream ended, for End
};

class WebSocket {
public:
    virtual ~WebSocket() = default;
    // The next whole message; End once the stream has ended or failed.
    virtual WsMessage read() = 0;
    // Sends one text message and returns once it is written.
    virtual core::Expected<void> write_text(std::string text) = 0;
    // Starts the close handshake; does not wait for its outcome.
    virtual void close() = 0;
};

struct WsConnectResult {
    std::shared_ptr<WebSocket> socket;  // set on success
    bool timed_out = false;
    std::string error;  // the client's error text otherwise
};

// Connects to "ws://host:port/path" and completes the handshake (without an
// Origin header) within `limit`. One attempt. Blocks.
WsConnectResult ws_connect(const std::string& url, std::chrono::milliseconds limit, WsLimits limits = {});

}  // namespace browser
