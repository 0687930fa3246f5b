#pragma once
// A small HTTP server on 127.0.0.1 for tests: it listens on a free port in
// a thread of its own, answers through handlers the test sets, and records
// every request it receives (answered or not) so a test can wait for one.
//
//   testing_support::HttpServer server;
//   server.handle("GET", "/page.html", [](const HttpRequest&) {
//       return HttpReply{200, "<p>hi</p>", "text/html", {}};
//   });
//   server.serve_text("GET", "/data.json", R"({"a":1})", "application/json");
//   ... load server.url("/page.html") ...
//   auto req = server.wait_for_request([](const HttpRequest& r) { return r.path == "/report"; });
//
// Unmatched requests get 404. Handlers run on the server's worker threads
// (several at once); they must not block for long. The server stops and
// joins its thread in its destructor.
//
// Another origin on the same server: the page can use
// url_for_host("localhost", path), which reaches the same port through the
// host name "localhost" (the same listener, a different web origin).
//
// THREAD-SAFETY: every member may be called from any thread.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/wait.h"

namespace testing_support {

struct HttpRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw text after "?", empty when none
    std::multimap<std::string, std::string> headers;
    std::string body;
    // Case-insensitive header lookup; empty when absent.
    std::string header(const std::string& name) const;
};

struct HttpReply {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain";
    std::multimap<std::string, std::string> headers;
};

class HttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    // Listens on 127.0.0.1, port 0 (the system picks a free one). Throws
    // std::runtime_error when it cannot listen.
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const;
    // "http://127.0.0.1:{port}" + path
    std::string url(const std::string& path = "/") const;
    // "http://{host}:{port}" + path
    std::string url_for_host(const std::string& host, const std::string& path = "/") const;
    // "http://127.0.0.1:{port}"
    std::string origin() const;

    // Sets the handler of `method` and `path`. A path ending in "*" matches
    // every path with that prefix. A later call for the same pair replaces
    // the handler; otherwise the first match in the order set wins.
    void handle(const std::string& method, const std::string& path, Handler handler);
    // Fixed answers.
    void serve_text(const std::string& method, const std::string& path, std::string body,
                    std::string content_type = "text/plain");
    // Files below `folder`: GET prefix + "x.html" answers folder/x.html
    // (content type from the extension); ".." is refused.
    void serve_folder(const std::string& prefix, const std::string& folder);

    // Every request so far, in arrival order.
    std::vector<HttpRequest> requests() const;
    size_t count(const std::function<bool(const HttpRequest&)>& match) const;
    // Waits until a request matching `match` has arrived (also one that
    // arrived earlier) and returns the first such; nullopt after `limit`.
    std::optional<HttpRequest> wait_for_request(const std::function<bool(const HttpRequest&)>& match,
                                                std::chrono::milliseconds limit = kWaitLimit) const;
    // Forgets the recorded requests.
    void clear_requests();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace testing_support
