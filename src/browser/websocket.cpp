/*
 * Opens a client WebSocket with Boost.Beast and turns its asynchronous operations into blocking
 * calls. Each BeastSocket owns an io_context that runs on its own thread. Every public call posts
 * its operation to that thread and then waits on a promise that the completion handler fulfils.
 * ws_connect parses the address, builds the socket and runs one chain: resolve, TCP connect,
 * stream options, then the handshake. It keeps the socket only when that chain succeeds. Because
 * callers wait for the handler, the handlers can capture the caller's locals by reference.
 */
#include "browser/websocket.h"

#include <future>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace browser {

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ws = boost::beast::websocket;
using tcp = net::ip::tcp;

struct Address {
    std::string host, port, target;
};

bool parse_ws_url(const std::string& url, Address& out) {
    constexpr std::string_view scheme = "ws://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    std::string rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    out.target = slash == std::string::npos ? "/" : rest.substr(slash);
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == authority.size()) return false;
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
    return true;
}

// All network work runs on one io thread; read() and write_text() hand
// their operation over and wait for its completion. Beast allows one read
// and one write (or close) in flight at once, which is how the reader and
// writer tasks use it.
class BeastSocket final : public WebSocket {
public:
    // The work guard exists before the thread starts, so run() waits for posted work instead of
    // returning at once on an empty queue. The members are declared in the order they are
    // initialised here.
    BeastSocket() : m_guard(net::make_work_guard(m_ioc)), m_ws(m_ioc) {
        m_thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "cdp-socket");
            m_ioc.run();
        });
    }
    // Releasing the guard and stopping the context make run() return. When the last owner lets go
    // on the io thread itself, joining would throw because a thread cannot join itself, so the
    // thread is detached instead.
    ~BeastSocket() override {
        m_guard.reset();
        m_ioc.stop();
        if (m_thread.joinable()) {
            if (m_thread.get_id() == std::this_thread::get_id())
                m_thread.detach();
            else
                m_thread.join();
        }
    }

    // The stream's timer is set on the io thread and bounds the TCP connect and the handshake. It
    // is cleared after the handshake so that later reads never time out, and on expiry the error
    // is beast::error::timeout. The resolver is shared into the handlers so it stays alive until
    // resolving completes. Each path calls set_value exactly once.
    beast::error_code connect(const Address& address, std::chrono::milliseconds limit, WsLimits limits) {
        std::promise<beast::error_code> done;
        auto resolver = std::make_shared<tcp::resolver>(m_ioc);
        net::post(m_ioc, [&, resolver] {
            auto& stream = beast::get_lowest_layer(m_ws);
            stream.expires_after(limit);
            resolver->async_resolve(address.host, address.port, [&, resolver](beast::error_code ec,
                                                                              tcp::resolver::results_type results) {
                if (ec) return done.set_value(ec);
                beast::get_lowest_layer(m_ws).async_connect(results, [&](beast::error_code ec2, const tcp::endpoint&) {
                    if (ec2) return done.set_value(ec2);
                    beast::get_lowest_layer(m_ws).socket().set_option(tcp::no_delay(true));
                    // A read of a message larger than max_message fails. auto_fragment(false)
                    // sends each message as a single frame, and text(true) marks outgoing messages
                    // as text.
                    m_ws.read_message_max(limits.max_message);
                    m_ws.write_buffer_bytes(limits.write_buffer);
                    m_ws.auto_fragment(false);
                    m_ws.text(true);
                    m_ws.async_handshake(address.host + ":" + address.port, address.target,
                                         [&](beast::error_code ec3) {
                                             beast::get_lowest_layer(m_ws).expires_never();
                                             done.set_value(ec3);
                                         });
                });
            });
        });
        return done.get_future().get();
    }

    // The dynamic buffer appends straight into message.data, which stays valid because this call
    // waits. On any error the result is End with the error text and no data. Binary messages come
    // back as Other.
    WsMessage read() override {
        WsMessage message;
        std::promise<void> done;
        auto buffer = net::dynamic_buffer(message.data);
        net::post(m_ioc, [&] {
            m_ws.async_read(buffer, [&](beast::error_code ec, size_t) {
                if (ec) {
                    message.kind = WsMessage::Kind::End;
                    message.error = ec.message();
                    message.data.clear();
                } else {
                    message.kind = m_ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Other;
                }
                done.set_value();
            });
        });
        done.get_future().wait();
        return message;
    }

    // text is this call's own copy, so the buffer over it stays valid until the write completes
    // and the wait returns.
    core::Expected<void> write_text(std::string text) override {
        std::promise<beast::error_code> done;
        net::post(m_ioc, [&] {
            m_ws.async_write(net::buffer(text), [&](beast::error_code ec, size_t) { done.set_value(ec); });
        });
        auto ec = done.get_future().get();
        if (ec) return core::fail(ec.message());
        return core::ok();
    }

    // Posted without waiting; the outcome of the close handshake is ignored.
    void close() override {
        net::post(m_ioc, [this] { m_ws.async_close(ws::close_code::normal, [](beast::error_code) {}); });
    }

private:
    net::io_context m_ioc;
    net::executor_work_guard<net::io_context::executor_type> m_guard;
    ws::stream<beast::tcp_stream> m_ws;
    std::thread m_thread;
};

}  // namespace

// A timeout is reported apart from other failures so that callers can tell the two apart.
// Exceptions from building the socket or its thread become the error text. On any failure the
// socket is dropped here, which stops its context and joins its thread.
WsConnectResult ws_connect(const std::string& url, std::chrono::milliseconds limit, WsLimits limits) {
    WsConnectResult result;
    Address address;
    if (!parse_ws_url(url, address)) {
        result.error = "invalid WebSocket address " + url;
        return result;
    }
    try {
        auto socket = std::make_shared<BeastSocket>();
        auto ec = socket->connect(address, limit, limits);
        if (ec == beast::error::timeout) {
            result.timed_out = true;
            result.error = ec.message();
        } else if (ec) {
            result.error = ec.message();
        } else {
            result.socket = std::move(socket);
        }
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    return result;
}

}  // namespace browser
