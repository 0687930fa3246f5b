#pragma once
// HTTP client over libcurl: one easy handle per request at a time, a
// whole-request time-out, optional user agent, no default headers. Handles
// are kept between requests, so that a request reuses the connection an
// earlier one left open (and its TLS session) rather than opening another.
// The client never sends a request again on its own: when a kept connection
// dies before the answer, the request fails ("the connection was closed
// before an answer arrived") rather than going out on another connection.
// Whether it goes out again is the caller's rule (the result post and the
// import resend after their waits).
// An answer counts from its final status line on: one that then stops short
// (connection closed or failed, time-out, body past the bound) still gives
// the Response, marked `cut`; the service has acted on the request and said
// so. A cut Response has its status and the headers that came, and an
// empty body: what arrived of the body is dropped, so that no reader can
// take part of a body for the whole of it. Only a request that fails before
// that line is a failure. A time-out
// tells a slow service from an unreachable one: after the request went out
// whole it is ErrorKind::SlowAnswer (or a Response cut `timed_out`), before
// that ErrorKind::Timeout.
//
// THREAD-SAFETY: a Client's options are fixed at construction; it may be
// used from many threads at once (each request takes a handle of its own).
// Calls block; run them on a task or the pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.h"

namespace core::http {

// A request body read piece by piece as it is sent, for one too large to
// hold: `size` bytes, of which `read` copies those from `offset` into `out`
// and answers how many (all that fit, until the end). A failed read ends the
// request with its text. Each send reads it from offset 0 again.
struct BodySource {
    uint64_t size = 0;
    std::function<Expected<size_t>(uint64_t offset, std::span<char> out)> read;
};

struct Request {
    std::string method = "GET";  // GET, POST, PUT, DELETE
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::optional<BodySource> body_source = std::nullopt;  // instead of `body`
};

struct Response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;                                          // empty when `cut`
    bool cut = false;                                          // the answer stopped short of its end
    bool timed_out = false;                                    // cut by the time-out
    std::optional<std::string> header(std::string_view name) const;
};

// The kind of a failed request, on its Expected (`failed_as(ErrorKind::...)`).
// From 1: a failure without a kind (0) is none of them.
// SlowAnswer: the time-out ran out after the request went out whole, before
// the status line came; Timeout: it ran out before that.
enum class ErrorKind { Other = 1, Timeout, Connect, Cancelled, Invalid, TooLarge, SlowAnswer };

// Far more than any answer of the services carries (one tool call, one
// device record), small enough that an endless answer cannot exhaust memory.
inline constexpr uint64_t DEFAULT_MAX_BODY = 32ull * 1024 * 1024;

struct Options {
    std::chrono::milliseconds timeout{40000};  // the whole request
    std::optional<std::string> user_agent;
    std::optional<std::chrono::milliseconds> connect_timeout;
    // The largest answer body read; reading stops there, and a longer one
    // (announced or streamed) gives a `cut` Response. A header block past
    // its own bound fails the request (ErrorKind::TooLarge).
    uint64_t max_body = DEFAULT_MAX_BODY;
};

class Client {
public:
    explicit Client(Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    const Options& options() const { return m_options; }

    // Sends the request and reads the whole answer. `stop` ends it early
    // (ErrorKind::Cancelled). `on_progress` is called from the transfer loop
    // about every 50 ms or less while the request is open. Header values
    // with CR or LF are refused before anything is sent (ErrorKind::Invalid).
    Expected<Response> send(const Request& request, std::stop_token stop = {},
                            const std::function<void()>& on_progress = {}) const;

private:
    class Handles;
    Options m_options;
    std::unique_ptr<Handles> m_handles;
};

// Percent-encodes `text` as one path segment (RFC 3986 unreserved kept).
std::string encode_path_segment(std::string_view text);

}  // namespace core::http
