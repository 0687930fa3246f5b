/*
 * Runs a loopback HTTP server for tests on its own thread and an 8-thread pool. Tests register
 * handlers per method and path pattern, with helpers for fixed text and for files from a folder.
 * `serve` records every request, then calls the first matching handler or answers 404. One mutex
 * guards the routes and the record. Its condition variable wakes `wait_for_request` whenever a
 * request is recorded.
 */
#include "support/http_server.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <strings.h>

#include <httplib.h>

#include "support/loopback.h"

namespace testing_support {

namespace {

bool path_matches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*')
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == path;
}

// Picked by suffix only; "x.htm" or an extensionless name gets application/octet-stream.
std::string content_type_of(const std::string& path) {
    auto ends = [&](const char* ext) {
        std::string e = ext;
        return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".json")) return "application/json";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

struct HttpServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = -1;
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    struct Route {
        std::string method, path;
        Handler handler;
    };
    std::vector<Route> routes;
    std::vector<HttpRequest> recorded;

    void serve(const httplib::Request& req, httplib::Response& res) {
        HttpRequest r;
        r.method = req.method;
        r.path = req.path;
        auto q = req.target.find('?');
        // The query is the raw text after the first '?' of the target, escapes kept; it stays
        // empty when there is none.
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        r.body = req.body;
        Handler handler;
        {
            std::lock_guard lock(mutex);
            recorded.push_back(r);
            for (const Route& route : routes) {
                if (route.method == r.method && path_matches(route.path, r.path)) {
                    // The handler is copied under the lock and called after it is released. A
                    // handler may therefore call `handle` or `requests` without deadlock, and a
                    // slow handler does not stall the others.
                    handler = route.handler;
                    break;
                }
            }
        }
        cv.notify_all();
        HttpReply reply{404, "not found", "text/plain", {}};
        // Without a matching route the 404 reply is used; a matching handler's reply replaces it
        // whole.
        if (handler) reply = handler(r);
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
        // Content is always set, so even an empty reply carries a Content-Type.
        res.set_content(reply.body, reply.content_type.c_str());
    }
};

HttpServer::HttpServer() : m_impl(std::make_unique<Impl>()) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) { m_impl->serve(req, res); };
    m_impl->server.Get(".*", serve);
    m_impl->server.Post(".*", serve);
    m_impl->server.Put(".*", serve);
    m_impl->server.Delete(".*", serve);
    m_impl->server.Patch(".*", serve);
    m_impl->server.Options(".*", serve);
    // Eight pool threads: a ninth request at once waits until a handler returns.
    m_impl->server.new_task_queue = [] { return new httplib::ThreadPool(8); };
    m_impl->port = bind_loopback(m_impl->server);
    m_impl->thread = std::thread([this] { m_impl->server.listen_after_bind(); });
    // stop() only reaches a server whose accept loop runs; the socket
    // already listens, so this wait is short.
    auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!m_impl->server.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

HttpServer::~HttpServer() {
    m_impl->server.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

int HttpServer::port() const { return m_impl->port; }

std::string HttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(m_impl->port); }

std::string HttpServer::url(const std::string& path) const { return origin() + path; }

// Keeps the given host name in the URL with this server's port.
std::string HttpServer::url_for_host(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(m_impl->port) + path;
}

void HttpServer::handle(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(m_impl->mutex);
    for (auto& route : m_impl->routes) {
        // A second registration for the same method and exact pattern replaces the handler.
        if (route.method == method && route.path == path) {
            route.handler = std::move(handler);
            return;
        }
    }
    m_impl->routes.push_back({method, path, std::move(handler)});
}

void HttpServer::serve_text(const std::string& method, const std::string& path, std::string body,
                            std::string content_type) {
    handle(method, path, [body = std::move(body), content_type = std::move(content_type)](const HttpRequest&) {
        return HttpReply{200, body, content_type, {}};
    });
}

// Example: prefix "/static/" with a request for "/static/js/app.js" reads folder + "/js/app.js"
// whole and serves it as text/javascript.
void HttpServer::serve_folder(const std::string& prefix, const std::string& folder) {
    handle("GET", prefix + "*", [prefix, folder](const HttpRequest& r) {
        std::string rel = r.path.substr(prefix.size());
        // Any ".." in the rest is refused, even inside a name such as "a..b".
        if (rel.find("..") != std::string::npos) return HttpReply{403, "refused", "text/plain", {}};
        std::ifstream in(folder + "/" + rel, std::ios::binary);
        if (!in) return HttpReply{404, "not found", "text/plain", {}};
        std::ostringstream body;
        body << in.rdbuf();
        return HttpReply{200, body.str(), content_type_of(rel), {}};
    });
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->recorded;
}

size_t HttpServer::count(const std::function<bool(const HttpRequest&)>& match) const {
    std::lock_guard lock(m_impl->mutex);
    size_t n = 0;
    for (const auto& r : m_impl->recorded) n += match(r) ? 1 : 0;
    return n;
}

// Requests recorded before the call count too; the first match in arrival order is returned,
// nullopt after `limit`.
std::optional<HttpRequest> HttpServer::wait_for_request(const std::function<bool(const HttpRequest&)>& match,
                                                        std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->mutex);
    std::optional<HttpRequest> found;
    m_impl->cv.wait_for(lock, limit, [&] {
        for (const auto& r : m_impl->recorded) {
            if (match(r)) {
                found = r;
                return true;
            }
        }
        return false;
    });
    return found;
}

void HttpServer::clear_requests() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->recorded.clear();
}

}  // namespace testing_support
