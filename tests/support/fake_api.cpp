/*
 * Runs a scripted HTTP server on a loopback port: tests queue answers per method and path pattern,
 * and `handle` records every request and then answers on a pool thread. A request takes the next
 * queued answer of the first route that matches it, then that route's default, else 404. The
 * answer may be delayed, dropped or cut short. One mutex guards the routes, the record and the
 * release counter. One condition variable wakes three kinds of waiter: `wait_count` when a request
 * arrives, held handlers on `release_held()` or `stop()`.
 */
#include "support/fake_api.h"

#include <deque>
#include <optional>

#include <strings.h>

#include <httplib.h>

#include "support/loopback.h"

namespace testing_support {

namespace {

bool route_matches(const std::string& pattern, const std::string& path) {
    if (pattern.size() >= 1 && pattern.back() == '*')
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == path;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    for (auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

struct FakeApi::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    struct Route {
        std::string method, path;
        std::deque<FakeResponse> queue;
        std::optional<FakeResponse> fallback;
    };
    std::vector<Route> routes;
    std::vector<RecordedRequest> recorded;
    uint64_t release_generation = 0;
    bool stopping = false;

    void handle(const httplib::Request& req, httplib::Response& res) {
        FakeResponse answer{404, "", "text/plain"};
        uint64_t generation;
        {
            std::lock_guard lock(mutex);
            // The request is recorded before an answer is chosen, so a request that is later held
            // or dropped is still counted.
            RecordedRequest r{req.method, req.path, req.target, {}, req.body, std::chrono::steady_clock::now()};
            for (auto& [k, v] : req.headers) r.headers.emplace(k, v);
            recorded.push_back(std::move(r));
            // Routes are tried in the order they were first added. The first match ends the search
            // even when its queue is empty and it has no default, so an early wildcard route hides
            // later, narrower ones (the answer stays 404).
            for (auto& route : routes) {
                if (route.method != req.method || !route_matches(route.path, req.path)) continue;
                if (!route.queue.empty()) {
                    answer = route.queue.front();
                    route.queue.pop_front();
                } else if (route.fallback) {
                    answer = *route.fallback;
                }
                break;
            }
            // The generation is read under the same lock as the recording. A `release_held()` that
            // comes after this request was recorded frees it; one that came before does not.
            generation = release_generation;
        }
        // Wakes `wait_count` callers, which recount the record.
        cv.notify_all();
        if (answer.hold.count() > 0 || answer.hold_until_released) {
            std::unique_lock lock(mutex);
            auto until = std::chrono::steady_clock::now() + answer.hold;
            // `stopping` ends every hold, so `stop()` never waits on a held handler.
            auto released = [&] { return stopping || release_generation != generation; };
            // A request held until release ignores `hold`; otherwise the wait ends at the deadline
            // or earlier on release or stop.
            if (answer.hold_until_released)
                cv.wait(lock, released);
            else
                cv.wait_until(lock, until, released);
        }
        if (answer.drop) {
            // The handler returns without setting a status or a body.
            drop_connection(req);
            return;
        }
        res.status = answer.status;
        if (answer.cut) {
            // The provider announces 100 bytes more than it will send. Its second call, at offset
            // body.size(), returns false.
            res.set_content_provider(answer.body.size() + 100, answer.content_type,
                                     [body = answer.body](size_t offset, size_t, httplib::DataSink& sink) {
                                         // Past the body, refusing ends the connection.
                                         return offset == 0 && sink.write(body.data(), body.size());
                                     });
            return;
        }
        // A 204 with an empty body gets no content and no Content-Type. Any other answer, even an
        // empty one, gets `set_content`.
        if (!answer.body.empty() || answer.status != 204) res.set_content(answer.body, answer.content_type.c_str());
    }
};

FakeApi::FakeApi(int port) : m_impl(std::make_unique<Impl>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { m_impl->handle(req, res); };
    // Only GET, POST, PUT and DELETE are routed; the server does not pass other methods to
    // `handle`.
    m_impl->server.Get(".*", handler);
    m_impl->server.Post(".*", handler);
    m_impl->server.Put(".*", handler);
    m_impl->server.Delete(".*", handler);
    // Each held request occupies one of the 32 pool threads. Once all 32 are held, later requests
    // wait for a free thread.
    m_impl->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // An answer goes out as its header block and then its body. Without
    // this the body would wait for the client's acknowledgement of the
    // header block, which a client on a kept-alive connection may delay by
    // 40 ms; services write an answer at once.
    m_impl->server.set_tcp_nodelay(true);
    // The bound port; with `port` 0 this is the free port that was picked.
    m_port = bind_loopback(m_impl->server, port);
    // `stop()` joins this thread.
    m_impl->thread = std::thread([this] { m_impl->server.listen_after_bind(); });
    while (!m_impl->server.is_running()) std::this_thread::yield();
}

FakeApi::~FakeApi() { stop(); }

// Runs from the destructor too. A second call finds the thread already joined and only stops the
// server again.
void FakeApi::stop() {
    {
        std::lock_guard lock(m_impl->mutex);
        // Set before `server.stop()`, so held handlers wake and return before the server waits for
        // its pool.
        m_impl->stopping = true;
    }
    m_impl->cv.notify_all();
    m_impl->server.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::string FakeApi::base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void FakeApi::script(const std::string& method, const std::string& path, std::vector<FakeResponse> responses) {
    std::lock_guard lock(m_impl->mutex);
    for (auto& route : m_impl->routes) {
        if (route.method == method && route.path == path) {
            for (auto& r : responses) route.queue.push_back(std::move(r));
            return;
        }
    }
    m_impl->routes.push_back({method, path, {responses.begin(), responses.end()}, std::nullopt});
}

void FakeApi::set_default(const std::string& method, const std::string& path, FakeResponse response) {
    std::lock_guard lock(m_impl->mutex);
    for (auto& route : m_impl->routes) {
        if (route.method == method && route.path == path) {
            route.fallback = std::move(response);
            return;
        }
    }
    m_impl->routes.push_back({method, path, {}, std::move(response)});
}

// Frees every request held at this moment. Requests that arrive later are held until the next
// call.
void FakeApi::release_held() {
    {
        std::lock_guard lock(m_impl->mutex);
        ++m_impl->release_generation;
    }
    m_impl->cv.notify_all();
}

void FakeApi::forget_requests() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->recorded.clear();
    // Frees the memory too, not just the entries.
    m_impl->recorded.shrink_to_fit();
}

std::vector<RecordedRequest> FakeApi::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->recorded;
}

std::vector<RecordedRequest> FakeApi::requests(const std::string& method, const std::string& path) const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<RecordedRequest> out;
    for (auto& r : m_impl->recorded)
        if (r.method == method && route_matches(path, r.path)) out.push_back(r);
    return out;
}

size_t FakeApi::count(const std::string& method, const std::string& path) const {
    return requests(method, path).size();
}

bool FakeApi::wait_count(const std::string& method, const std::string& path, size_t n,
                         std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->mutex);
    // Each wakeup recounts the whole record. `forget_requests()` resets the count to zero.
    return m_impl->cv.wait_for(lock, limit, [&] {
        size_t c = 0;
        for (auto& r : m_impl->recorded)
            if (r.method == method && route_matches(path, r.path)) ++c;
        return c >= n;
    });
}

}  // namespace testing_support
