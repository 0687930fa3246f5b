#pragma once
// A fake DevTools endpoint for tests: a WebSocket server on 127.0.0.1 that
// takes one client, records the frames it sends and lets the test answer
// with any text, odd or not, or close the connection.
//
//   testing_support::FakeDevTools server;
//   auto socket = browser::ws_connect(server.url(), 2s);
//   ... auto frame = server.next_frame(); server.send(R"({"id":1,"result":{}})");
//
// THREAD-SAFETY: every member may be called from any thread.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/wait.h"

namespace testing_support {

class FakeDevTools {
public:
    FakeDevTools();
    ~FakeDevTools();
    FakeDevTools(const FakeDevTools&) = delete;
    FakeDevTools& operator=(const FakeDevTools&) = delete;

    // "ws://127.0.0.1:{port}/devtools/browser/fake"
    std::string url() const;
    // The next text frame the client sent, in order; none after `limit`.
    std::optional<std::string> next_frame(std::chrono::milliseconds limit = kWaitLimit);
    // Sends one text message to the client (after the handshake).
    void send(const std::string& text);
    // Later messages go out split into frames of at most `bytes` (0: each
    // message in one frame).
    void set_fragment_size(size_t bytes);
    // Sends a binary message.
    void send_binary(const std::string& data);
    // Ends the connection at once, without a close handshake.
    void drop();
    // Whether the handshake request carried an Origin header; waits for the
    // handshake up to `limit`.
    std::optional<bool> had_origin(std::chrono::milliseconds limit = kWaitLimit);
    // Whether the client has closed or dropped the connection.
    bool wait_client_gone(std::chrono::milliseconds limit = kWaitLimit);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace testing_support
