#pragma once
// A multi-producer, single-consumer queue with counted sending ends: the
// receiver learns that the channel is closed once every sender is gone (or
// after close()). Waits go through core::Clock.
//
// THREAD-SAFETY: Sender copies may be used from any thread; one receiver.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.h"

namespace mention {

enum class Received { Message, Closed, TimedOut };

template <class T>
class Channel {
public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Channel> ch) : m_ch(std::move(ch)) {
            if (m_ch) m_ch->add_sender();
        }
        Sender(const Sender& o) : Sender(o.m_ch) {}
        Sender(Sender&& o) noexcept : m_ch(std::move(o.m_ch)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(m_ch, o.m_ch);
            return *this;
        }
        ~Sender() {
            if (m_ch) m_ch->drop_sender();
        }
        // False when the channel is closed (the receiver is gone).
        bool send(T value) const { return m_ch && m_ch->push(std::move(value)); }
        explicit operator bool() const { return m_ch != nullptr; }

    private:
        std::shared_ptr<Channel> m_ch;
    };

    static std::shared_ptr<Channel> make() { return std::make_shared<Channel>(); }

    // Waits until a message, the closing or `deadline`.
    Received receive(std::optional<T>& out, core::Clock::Time deadline, core::Clock& clock) {
        std::unique_lock lock(m_mutex);
        clock.wait_until(m_cv, lock, deadline, {}, [&] { return !m_queue.empty() || m_closed || m_senders == 0; });
        if (!m_queue.empty()) {
            out.emplace(std::move(m_queue.front()));
            m_queue.pop_front();
            return Received::Message;
        }
        if (m_closed || m_senders == 0) return Received::Closed;
        return Received::TimedOut;
    }
    // Refuses further messages and drops the queued ones.
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_queue.clear();
    }

private:
    bool push(T value) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return false;
            m_queue.push_back(std::move(value));
        }
        m_cv.notify_one();
        return true;
    }
    void add_sender() {
        std::lock_guard lock(m_mutex);
        ++m_senders;
    }
    void drop_sender() {
        {
            std::lock_guard lock(m_mutex);
            --m_senders;
        }
        m_cv.notify_one();
    }

    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    std::deque<T> m_queue;
    size_t m_senders = 0;
    bool m_closed = false;
};

}  // namespace mention
