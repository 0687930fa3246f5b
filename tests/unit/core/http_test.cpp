#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <httplib.h>

#include "core/http.h"
#include "support/loopback.h"
#include "support/wait.h"

namespace {

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
            m_seen_headers = req.headers;
            m_ports.push_back(req.remote_port);
            res.set_content("hi", "text/plain");
        });
        m_server.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            m_seen_headers = req.headers;
            res.status = 201;
            res.set_header("X-Thing", "yes");
            res.set_content(req.body, "application/octet-stream");
        });
        m_server.Delete("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        // Reads the request and goes away without answering.
        auto drop = [this](const httplib::Request& req, httplib::Response&) {
            ++m_dropped;
            EXPECT_TRUE(testing_support::drop_connection(req));
        };
        m_server.Get("/drop", drop);
        m_server.Post("/drop", drop);
        m_server.Delete("/drop", drop);
        m_server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            while (!m_release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            res.set_content("late", "text/plain");
        });
        // An answer that never ends, and one that announces its length.
        m_server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
                static const std::string chunk(64 * 1024, '[');
                return sink.write(chunk.data(), chunk.size());
            });
        });
        m_server.Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
        });
        m_port = testing_support::bind_loopback(m_server);
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) std::this_thread::yield();
    }
    void TearDown() override {
        m_release = true;
        m_server.stop();
        m_thread.join();
    }
    std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<bool> m_release{false};
    std::atomic<int> m_dropped{0};
    httplib::Headers m_seen_headers;
    std::vector<int> m_ports;  // the client's end of each /hello request's connection
};

TEST_F(HttpTest, SendsOnlyTheNamedHeaders) {
    core::http::Client client({testing_support::kWaitLimit, "quelt-agent/0.6.3", {}});
    auto r = client.send({"GET", url("/hello"), {}, {}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hi");
    EXPECT_EQ(m_seen_headers.count("Accept"), 0u);
    EXPECT_EQ(m_seen_headers.find("User-Agent")->second, "quelt-agent/0.6.3");

    core::http::Client bare({testing_support::kWaitLimit, {}, {}});
    ASSERT_TRUE(bare.send({"GET", url("/hello"), {}, {}}));
    EXPECT_EQ(m_seen_headers.count("User-Agent"), 0u);
}

TEST_F(HttpTest, PostsBodiesAndReadsHeaders) {
    core::http::Client client({testing_support::kWaitLimit, {}, {}});
    auto r = client.send(
        {"POST", url("/echo"), {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}}, "{\"a\":1}"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "{\"a\":1}");
    EXPECT_EQ(r->header("x-thing"), "yes");
    EXPECT_EQ(m_seen_headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(m_seen_headers.find("Authorization")->second, "Bearer t");

    auto d = client.send({"DELETE", url("/gone"), {}, {}});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 204);
}

// A request reuses the connection an earlier one left open; one the server
// closed meanwhile is not used, and requests at once each have their own.
TEST_F(HttpTest, KeepsConnectionsOpenBetweenRequests) {
    core::http::Client client({testing_support::kWaitLimit, {}, {}});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send({"GET", url("/hello"), {}, {}}));
    ASSERT_EQ(m_ports.size(), 3u);
    EXPECT_EQ(m_ports[1], m_ports[0]);
    EXPECT_EQ(m_ports[2], m_ports[0]);

    // Two at once, one held open by the server.
    {
        testing_support::Background<core::Expected<core::http::Response>> slow(
            [&] {
                return client.send({"GET", url("/slow"), {}, {}});
            },
            [&] { m_release = true; });
        auto quick = client.send({"GET", url("/hello"), {}, {}});
        ASSERT_TRUE(quick) << quick.error();
        m_release = true;
        auto late = slow.get();
        ASSERT_TRUE(late) << late.error();
        EXPECT_EQ(late->body, "late");
    }

    // The server goes and another comes on its port: the kept connections
    // are dead, and the next request opens a new one.
    m_server.stop();
    m_thread.join();
    httplib::Server next;
    next.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("again", "text/plain"); });
    testing_support::bind_loopback(next, m_port);
    m_thread = std::thread([&next] { next.listen_after_bind(); });
    struct Stop {
        httplib::Server& server;
        std::thread& thread;
        ~Stop() {
            server.stop();
            thread.join();
            thread = std::thread([] {});  // TearDown joins it
        }
    } stop{next, m_thread};
    while (!next.is_running()) std::this_thread::yield();
    auto again = client.send({"GET", url("/hello"), {}, {}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->body, "again");
}

// The service may have acted on a request it dropped unanswered, so the
// request is never sent a second time, whether it went out on a kept
// connection or a new one; the client stays usable.
TEST_F(HttpTest, RequestDroppedWithoutAnswerIsNotSentAgain) {
    struct Case {
        std::string method;
        std::optional<std::string> body;
        bool kept;  // after a request that left its connection open
    } cases[] = {
        {"POST", "{\"a\":1}", true},
        {"GET", {}, true},
        {"DELETE", {}, true},
        {"POST", "{}", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.method + (c.kept ? " on a kept connection" : " on a new connection"));
        core::http::Client client({testing_support::kWaitLimit, {}, {}});
        if (c.kept) {
            ASSERT_TRUE(client.send({"GET", url("/hello"), {}, {}}));
        }
        m_dropped = 0;
        auto resp = client.send({c.method, url("/drop"), {}, c.body});
        ASSERT_FALSE(resp);
        EXPECT_FALSE(resp.error().empty());
        EXPECT_EQ(m_dropped, 1);
        auto after = client.send({"GET", url("/hello"), {}, {}});
        EXPECT_TRUE(after) << after.error();
    }
}

TEST_F(HttpTest, RefusesLineBreaksInHeaders) {
    core::http::Client client({testing_support::kWaitLimit, {}, {}});
    auto resp = client.send({"GET", url("/hello"), {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, {}});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.failed_as(core::http::ErrorKind::Invalid));
}

TEST_F(HttpTest, TimeOutAndCancel) {
    // The request went out: a slow service, not an unreachable one.
    core::http::Client quick({std::chrono::milliseconds(1000), {}, {}});
    auto r1 = quick.send({"GET", url("/slow"), {}, {}});
    ASSERT_FALSE(r1);
    EXPECT_TRUE(r1.failed_as(core::http::ErrorKind::SlowAnswer));

    // A time-out far beyond any slow machine: the cancel must end the
    // request long before it.
    const std::chrono::milliseconds patience = 2 * testing_support::kWaitLimit;
    core::http::Client patient({patience, {}, {}});
    std::stop_source src;
    std::atomic<int> progress{0};
    std::atomic<bool> sent{false};
    auto started = std::chrono::steady_clock::now();
    // Ends with the request, whatever became of it.
    testing_support::Background<void> canceller([&] {
        testing_support::wait_for([&] { return progress >= 2 || sent; });
        src.request_stop();
    });
    auto r2 = patient.send({"GET", url("/slow"), {}, {}}, src.get_token(), [&] { ++progress; });
    sent = true;
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.failed_as(core::http::ErrorKind::Cancelled));
    // Well before the client's own time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, patience / 2);

    auto r3 = patient.send({"GET", "http://127.0.0.1:1/x", {}, {}});
    ASSERT_FALSE(r3);
    EXPECT_TRUE(r3.failed_as(core::http::ErrorKind::Connect));
}

// An answer past the bound is cut there rather than read on; the status
// still stands, and nothing of its body is kept.
TEST_F(HttpTest, BodiesAreBounded) {
    core::http::Options options{testing_support::kWaitLimit, {}, {}};
    options.max_body = 1024 * 1024;
    core::http::Client client(options);
    struct Case {
        std::string path;
        bool cut;
    } cases[] = {
        {"/endless", true},
        {"/sized?n=1048576", false},
        {"/sized?n=1048577", true},
        {"/sized?n=8388608", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto resp = client.send({"GET", url(c.path), {}, {}});
        ASSERT_TRUE(resp) << resp.error();
        EXPECT_EQ(resp->status, 200);
        EXPECT_EQ(resp->cut, c.cut);
        EXPECT_EQ(resp->body.size(), c.cut ? 0 : options.max_body);
    }
    EXPECT_EQ(core::http::Client({}).options().max_body, core::http::DEFAULT_MAX_BODY);
}

// Answers every connection on 127.0.0.1 with the same raw bytes once the
// request's header block has arrived, then closes it: a service that goes
// away in the middle of its answer. Held: it keeps the connection open
// instead, reading whatever comes (or nothing more), until the client closes
// it: a service that stops in the middle of its answer.
class RawAnswer {
public:
    enum class End { Close, Hold, HoldUnread };
    explicit RawAnswer(std::string answer, End end = End::Close) : m_answer(std::move(answer)), m_end(end) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listener, 8) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~RawAnswer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/x"; }

private:
    void serve() {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos && !m_stop) {
                pollfd c{fd, POLLIN, 0};
                if (::poll(&c, 1, 20) <= 0) continue;
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            (void)::send(fd, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
            while (m_end != End::Close && !m_stop) {
                pollfd c{fd, static_cast<short>(m_end == End::Hold ? POLLIN : POLLRDHUP), 0};
                if (::poll(&c, 1, 20) <= 0) continue;
                if (m_end == End::HoldUnread || ::recv(fd, buf, sizeof buf, 0) <= 0) break;
            }
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    std::string m_answer;
    End m_end;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Once the status line has arrived the service has answered: an answer that
// stops short still gives the status and the headers, marked as cut, with
// none of its body, however much of it came ("busy": a whole JSON value).
// An interim status alone is no answer.
TEST(HttpCutReply, StatusThatArrivedIsAnAnswer) {
    struct Case {
        const char* name;
        std::string answer;
        bool answered;
        long status;
        std::string body;
        bool cut;
    } cases[] = {
        {"refused, body cut", "HTTP/1.1 400 Bad Request\r\nContent-Length: 100\r\n\r\n{\"messag", true, 400, "", true},
        {"busy, body cut", "HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\n{\"a\":1}", true, 503, "", true},
        {"ok, no body at all", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, 200, "", true},
        {"ok, chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n{\"ok\":", true, 200, "", true},
        {"ok, whole", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", true, 200, "hi", false},
        {"headers cut", "HTTP/1.1 503 Busy\r\nContent-Len", true, 503, "", true},
        {"status line only", "HTTP/1.1 200 OK\r\n", true, 200, "", true},
        {"nothing", "", false, 0, "", false},
        {"interim answer only", "HTTP/1.1 100 Continue\r\n\r\n", false, 0, "", false},
    };
    core::http::Client client({testing_support::kWaitLimit, {}, {}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawAnswer server(c.answer);
        auto resp = client.send({"POST", server.url(), {}, "{}"});
        ASSERT_EQ(resp.has_value(), c.answered) << (resp ? "" : resp.error());
        if (!resp) continue;
        EXPECT_EQ(resp->status, c.status);
        EXPECT_EQ(resp->body, c.body);
        EXPECT_EQ(resp->cut, c.cut);
        EXPECT_FALSE(resp->timed_out);  // closed, not slow
    }
}

// A time-out after the request went out whole, with no status line or
// only part of one, is a slow service; one whose answer had begun gives that
// answer cut by the time-out, without its body; one before the connection
// is no more than a time-out: the service may be out of reach.
TEST(HttpTimeOut, TellsASlowServiceFromAnUnreachableOne) {
    using core::http::ErrorKind;
    struct Case {
        const char* name;
        std::string answer;  // sent, then the connection is held open
        RawAnswer::End end;
        std::optional<std::string> body;
        std::optional<ErrorKind> failure;  // none: a cut answer
    } cases[] = {
        {"no answer", "", RawAnswer::End::Hold, std::nullopt, ErrorKind::SlowAnswer},
        {"no answer to a body of 4 MiB", "", RawAnswer::End::Hold, std::string(4 << 20, 'x'), ErrorKind::SlowAnswer},
        // Past what the sockets between them hold: it never went out whole.
        {"a body of 32 MiB not taken", "", RawAnswer::End::HoldUnread, std::string(32 << 20, 'x'), ErrorKind::Timeout},
        {"status line begun", "HTTP/1.1 20", RawAnswer::End::Hold, "{}", ErrorKind::SlowAnswer},
        {"body stops coming", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"import\":", RawAnswer::End::Hold, "{}",
         std::nullopt},
    };
    // Long enough for a busy machine to send the request whole.
    core::http::Client client({std::chrono::milliseconds(2000), {}, {}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawAnswer server(c.answer, c.end);
        auto resp = client.send({c.body ? "POST" : "GET", server.url(), {}, c.body});
        if (c.failure) {
            ASSERT_FALSE(resp);
            EXPECT_TRUE(resp.failed_as(*c.failure)) << resp.error();
        } else {
            ASSERT_TRUE(resp) << resp.error();
            EXPECT_EQ(resp->status, 200);
            EXPECT_EQ(resp->body, "");
            EXPECT_TRUE(resp->cut);
            EXPECT_TRUE(resp->timed_out);
        }
    }

    // A listener whose queue is full takes no connection: the request never
    // goes out.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto unreached =
        client.send({"GET", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x", {}, std::nullopt});
    ::close(queued);
    ::close(listener);
    ASSERT_FALSE(unreached);
    EXPECT_TRUE(unreached.failed_as(ErrorKind::Timeout)) << unreached.error();
}

TEST(EncodePathSegment, KeepsTheIdInOneSegment) {
    EXPECT_EQ(core::http::encode_path_segment("abc-123_x.y~"), "abc-123_x.y~");
    EXPECT_EQ(core::http::encode_path_segment("../x?y"), "..%2Fx%3Fy");
    EXPECT_EQ(core::http::encode_path_segment(".."), "%2E%2E");
    EXPECT_EQ(core::http::encode_path_segment("a b/é"), "a%20b%2F%C3%A9");
}

}  // namespace
