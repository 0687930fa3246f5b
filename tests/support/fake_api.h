#pragma once
// A scripted stand-in for the assistant API on 127.0.0.1: each route answers
// from a queue of scripted responses (then from its default), can hold a
// request open or drop it unanswered, and every request is recorded for
// assertions.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace testing_support {

struct FakeResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Keep the request open this long before answering (0: at once).
    std::chrono::milliseconds hold{0};
    // Keep it open until release_held() or the server stops.
    bool hold_until_released = false;
    // After any hold, end the connection without answering.
    bool drop = false;
    // Announce 100 body bytes more than `body`, send the status, the headers
    // and `body`, then end the connection: an answer cut short.
    bool cut = false;
};

struct RecordedRequest {
    std::string method;
    std::string path;    // decoded
    std::string target;  // as sent, with its percent escapes and query
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::chrono::steady_clock::time_point at;
    std::string header(const std::string& name) const;
};

class FakeApi {
public:
    // port 0: any free port. Throws std::runtime_error ("...: port in use")
    // when it cannot have the port to itself.
    explicit FakeApi(int port = 0);
    ~FakeApi();
    FakeApi(const FakeApi&) = delete;
    FakeApi& operator=(const FakeApi&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:{port}"
    std::string base() const;

    // Answers for `method` + exact `path` ("*" in path matches any rest, as
    // in "/bridge/devices/*"), used in order, one per request.
    void script(const std::string& method, const std::string& path, std::vector<FakeResponse> responses);
    // The answer once the script of the route is used up (else 404).
    void set_default(const std::string& method, const std::string& path, FakeResponse response);
    void release_held();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
    size_t count(const std::string& method, const std::string& path) const;
    // Waits until the route has seen at least `n` requests.
    bool wait_count(const std::string& method, const std::string& path, size_t n,
                    std::chrono::milliseconds limit = kWaitLimit) const;

    // Drops the record of past requests (long benchmarks).
    void forget_requests();

    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

}  // namespace testing_support
