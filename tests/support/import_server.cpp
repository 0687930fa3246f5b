/*
 * Serves the import routes over raw sockets. The constructor binds a loopback listener and starts
 * an accept thread, which gives each connection a new worker thread running serve. serve reads one
 * request and maps it to a route, then takes that route's next scripted reply or, once the script
 * is used up, its default. It records the request and then answers, drops the connection, cuts the
 * answer short or holds the connection open. One mutex guards the scripts, defaults, recorded
 * requests and worker list, which test threads and workers share; the stopping flag lets the
 * destructor end and join every thread.
 */
#include "support/import_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

namespace {

std::string lower(std::string s) {
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a connection the client already closed into an error
        // return instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // Unlisted codes still get a well-formed status line, e.g. "HTTP/1.1 418 Status".
        default: return "Status";
    }
}

}  // namespace

std::string ImportRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

struct ImportServer::Impl {
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::vector<std::thread> workers;
    mutable std::mutex mutex;
    std::map<Route, std::deque<ImportReply>> scripts;
    std::map<Route, ImportReply> defaults{
        {Route::Create, ImportReply::json(200, R"({"import":{"id":7}})")},
        {Route::Part, ImportReply::json(200, R"({"ok":true})")},
        {Route::Start, ImportReply::json(200, R"({"status":"queued"})")},
    };
    // Requests matching no route are kept with an empty route, so they show in requests() but
    // never in requests(route).
    std::vector<std::pair<std::optional<Route>, ImportRequest>> recorded;

    // Examples: "POST /imports/chatgpt" is Create, "PUT /imports/chatgpt/7/parts/2" is Part, "POST
    // /imports/chatgpt/7/start" is Start, and "GET /imports/chatgpt/7" matches none and gets the
    // 404.
    static std::optional<Route> route_of(const std::string& method, const std::string& target) {
        const std::string prefix = "/imports/chatgpt";
        if (method == "POST" && target == prefix) return Route::Create;
        if (target.rfind(prefix + "/", 0) != 0) return std::nullopt;
        if (method == "PUT" && target.find("/parts/") != std::string::npos) return Route::Part;
        if (method == "POST" && target.size() > 6 && target.compare(target.size() - 6, 6, "/start") == 0)
            return Route::Start;
        return std::nullopt;
    }

    // Reads one request; false when the peer went away first.
    static bool read_request(int fd, ImportRequest& request) {
        std::string data;
        char buf[65536];
        size_t head_end;
        // Reads until the blank line that ends the head; any body bytes that came in the same
        // reads stay in `rest`.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, static_cast<size_t>(n));
        }
        std::string head = data.substr(0, head_end);
        std::string rest = data.substr(head_end + 4);
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        // The method is the text before the first space and the target the text between the first
        // and last space: "PUT /x HTTP/1.1" gives "PUT" and "/x".
        size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        request.method = first.substr(0, sp1);
        request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                // Names are lower-cased and values lose leading spaces; a repeated header keeps
                // only its last value.
                request.headers[lower(line.substr(0, colon))] = value;
            }
            pos = end + 2;
        }
        size_t length = request.headers.count("content-length") ? std::stoull(request.headers["content-length"]) : 0;
        // A client that sent Expect: 100-continue may wait for this interim answer before it sends
        // the body, so it is sent only while body bytes are still missing.
        if (lower(request.header("expect")) == "100-continue" && rest.size() < length)
            send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        while (rest.size() < length) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            rest.append(buf, static_cast<size_t>(n));
        }
        // Bytes past Content-Length are discarded; without the header the body is empty.
        request.body = rest.substr(0, length);
        return true;
    }

    void serve(int fd) {
        ImportRequest request;
        if (!read_request(fd, request)) {
            ::close(fd);
            return;
        }
        auto route = route_of(request.method, request.target);
        ImportReply reply = ImportReply::json(404, R"({"message":"no such route"})");
        {
            std::lock_guard lock(mutex);
            if (route) {
                auto& queue = scripts[*route];
                if (!queue.empty()) {
                    reply = queue.front();
                    queue.pop_front();
                } else {
                    // operator[] creates an empty queue for a route that was never scripted, so
                    // the default is used.
                    reply = defaults[*route];
                }
            }
            // The request is recorded before any byte of the answer goes out, so a test that sees
            // the client fail already finds the request here.
            request.dropped = reply.drop;
            recorded.emplace_back(route, request);
        }
        if (!reply.unfinished.empty()) {
            send_all(fd, reply.unfinished);
            // The partial bytes are followed by no space padding; the connection just waits for
            // the client to close it.
            hold(fd, false);
        } else if (!reply.drop) {
            size_t announced = reply.body.size();
            // With a 20-byte body, cut announces 100 bytes, so the client reads the end of the
            // stream 80 bytes short.
            if (reply.cut) announced = 100;
            // Trickle adds 1<<20 bytes (1048576) to the announced length, so the client keeps
            // waiting for body bytes that only arrive as the spaces hold sends.
            if (reply.trickle) announced += 1 << 20;
            std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                                 "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(announced) +
                                 "\r\nConnection: close\r\n\r\n" + reply.body;
            send_all(fd, answer);
            if (reply.trickle) hold(fd, true);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    // Until the client closes the connection (or the server stops), sending
    // a space each time a tenth of a second passes without a word from it.
    void hold(int fd, bool trickle) {
        // Checking the stopping flag every 100 ms lets the destructor's joins finish even while a
        // client keeps the connection open.
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, 100);
            if (ready < 0) return;
            if (ready == 0) {
                if (trickle && !send_all(fd, " ")) return;
                continue;
            }
            char buf[256];
            // Whatever the client sends is discarded; a return of zero or an error means it
            // closed, which ends the hold.
            if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
        }
    }

    void accept_loop() {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            // The 50 ms poll lets the loop notice stopping without a blocking accept.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex);
            // Worker threads are only collected here and joined in the destructor; none is removed
            // while the server runs.
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }
};

ImportServer::ImportServer() : m_impl(std::make_unique<Impl>()) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays zero from the value-initialisation, so bind takes a free port, and
    // getsockname then reads back which one.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    m_impl->listener = fd;
    m_impl->port = ntohs(addr.sin_port);
    // The thread starts only after listener and port are set, since accept_loop reads the
    // listener.
    m_impl->acceptor = std::thread([this] { m_impl->accept_loop(); });
}

ImportServer::~ImportServer() {
    m_impl->stopping = true;
    // Joining the acceptor first means no worker can be added after the swap below.
    m_impl->acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_impl->mutex);
        // The workers are joined outside the lock because serve takes the same mutex, and joining
        // while holding it could deadlock.
        workers.swap(m_impl->workers);
    }
    for (auto& t : workers) t.join();
    ::close(m_impl->listener);
}

std::string ImportServer::base() const { return "http://127.0.0.1:" + std::to_string(m_impl->port); }

void ImportServer::script(Route route, std::vector<ImportReply> replies) {
    std::lock_guard lock(m_impl->mutex);
    // Appends to whatever is still queued for the route, rather than replacing it.
    for (auto& r : replies) m_impl->scripts[route].push_back(std::move(r));
}

void ImportServer::set_default(Route route, ImportReply reply) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->defaults[route] = std::move(reply);
}

std::vector<ImportRequest> ImportServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<ImportRequest> out;
    for (auto& [route, r] : m_impl->recorded) out.push_back(r);
    return out;
}

std::vector<ImportRequest> ImportServer::requests(Route route) const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<ImportRequest> out;
    for (auto& [r, req] : m_impl->recorded)
        if (r == route) out.push_back(req);
    return out;
}

}  // namespace testing_support
