#pragma once
// A fake browser end of a DevTools pipe for tests: it records the messages
// the client writes and lets the test answer with any text, odd or not, in
// one piece or several, or end the pipe.
//
//   testing_support::FakeDevTools browser;
//   auto [from, to] = browser.take_client_ends();
//   auto pipe = std::make_shared<browser::CdpPipe>(from, to);
//   ... auto frame = browser.next_frame(); browser.send(R"({"id":1,"result":{}})");
//
// THREAD-SAFETY: every member may be called from any thread.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/wait.h"

namespace testing_support {

class FakeDevTools {
public:
    FakeDevTools();
    ~FakeDevTools();
    FakeDevTools(const FakeDevTools&) = delete;
    FakeDevTools& operator=(const FakeDevTools&) = delete;

    // The client's descriptors, handed over once: the one it reads the
    // browser's messages from, and the one it writes commands to.
    std::pair<int, int> take_client_ends();
    // The next message the client wrote (without its NUL), in order; none
    // after `limit`.
    std::optional<std::string> next_frame(std::chrono::milliseconds limit = kWaitLimit);
    // Sends one message and its NUL.
    void send(const std::string& text);
    // Later messages go out in writes of at most `bytes` (0: each in one).
    void set_chunk_size(size_t bytes);
    // Writes bytes as they are, NULs included or not.
    void send_raw(const std::string& bytes);
    // Ends the pipe toward the client at once.
    void drop();
    // Whether the client has closed its writing end.
    bool wait_client_gone(std::chrono::milliseconds limit = kWaitLimit);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace testing_support
