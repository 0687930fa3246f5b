#include "support/fake_devtools.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace testing_support {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ws = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

struct FakeDevTools::Impl {
    net::io_context ioc;
    tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
    std::optional<ws::stream<tcp::socket>> stream;
    beast::flat_buffer http_buffer;
    http::request<http::string_body> request;
    beast::flat_buffer read_buffer;
    std::deque<std::pair<std::string, bool>> outbox;  // text, binary
    bool writing = false;
    size_t fragment = 0;

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> frames;
    std::optional<bool> origin;
    bool ready = false;
    bool gone = false;
    std::thread thread;

    void set(const std::function<void()>& fn) {
        {
            std::lock_guard lock(mutex);
            fn();
        }
        cv.notify_all();
    }

    void start() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            stream.emplace(std::move(socket));
            stream->read_message_max(512u << 20);
            http::async_read(stream->next_layer(), http_buffer, request, [this](beast::error_code ec2, size_t) {
                if (ec2) return set([&] { gone = true; });
                bool has_origin = request.find(http::field::origin) != request.end();
                stream->async_accept(request, [this, has_origin](beast::error_code ec3) {
                    set([&] {
                        origin = has_origin;
                        ready = !ec3;
                        gone = bool(ec3);
                    });
                    if (!ec3) {
                        read_loop();
                        flush();
                    }
                });
            });
        });
    }

    void read_loop() {
        stream->async_read(read_buffer, [this](beast::error_code ec, size_t) {
            if (ec) return set([&] { gone = true; });
            std::string text = beast::buffers_to_string(read_buffer.data());
            read_buffer.consume(read_buffer.size());
            set([&] { frames.push_back(std::move(text)); });
            read_loop();
        });
    }

    void flush() {
        if (writing || outbox.empty() || !ready_now()) return;
        writing = true;
        auto& [data, binary] = outbox.front();
        stream->binary(binary);
        stream->auto_fragment(fragment > 0);
        if (fragment > 0) stream->write_buffer_bytes(fragment);
        stream->async_write(net::buffer(data), [this](beast::error_code ec, size_t) {
            writing = false;
            outbox.pop_front();
            if (!ec) flush();
        });
    }

    bool ready_now() {
        std::lock_guard lock(mutex);
        return ready && !gone;
    }
};

FakeDevTools::FakeDevTools() : m_impl(std::make_unique<Impl>()) {
    m_impl->start();
    m_impl->thread = std::thread([this] { m_impl->ioc.run(); });
}

FakeDevTools::~FakeDevTools() {
    m_impl->ioc.stop();
    m_impl->thread.join();
}

std::string FakeDevTools::url() const {
    return "ws://127.0.0.1:" + std::to_string(m_impl->acceptor.local_endpoint().port()) + "/devtools/browser/fake";
}

std::optional<std::string> FakeDevTools::next_frame(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_impl->mutex);
    if (!m_impl->cv.wait_for(lock, limit, [&] { return !m_impl->frames.empty(); })) return std::nullopt;
    std::string frame = std::move(m_impl->frames.front());
    m_impl->frames.pop_front();
    return frame;
}

void FakeDevTools::send(const std::string& text) {
    net::post(m_impl->ioc, [this, text] {
        m_impl->outbox.emplace_back(text, false);
        m_impl->flush();
    });
}

void FakeDevTools::set_fragment_size(size_t bytes) {
    net::post(m_impl->ioc, [this, bytes] { m_impl->fragment = bytes; });
}

void FakeDevTools::send_binary(const std::string& data) {
    net::post(m_impl->ioc, [this, data] {
        m_impl->outbox.emplace_back(data, true);
        m_impl->flush();
    });
}

void FakeDevTools::drop() {
    net::post(m_impl->ioc, [this] {
        if (m_impl->stream) {
            beast::error_code ec;
            m_impl->stream->next_layer().shutdown(tcp::socket::shutdown_both, ec);
            m_impl->stream->next_layer().close(ec);
        }
    });
}

std::optional<bool> FakeDevTools::had_origin(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_impl->mutex);
    m_impl->cv.wait_for(lock, limit, [&] { return m_impl->origin.has_value(); });
    return m_impl->origin;
}

bool FakeDevTools::wait_client_gone(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->cv.wait_for(lock, limit, [&] { return m_impl->gone; });
}

}  // namespace testing_support
