/*
 * Runs the DevTools client over a pipe with two threads: the reader parses each incoming frame,
 * passes replies by integer id to the waiting slot in `pending` and passes events to the handler,
 * while the writer copies queued frames into the pipe. A command is built by cdp_request_frame,
 * registered under `pending_mutex` by cdp_start before its frame is queued, so a fast reply always
 * finds its slot, and is then waited on by cdp_wait or cdp_wait_unless. When reads end, the reader
 * sets `closed` and fails every registered slot. When a write fails, the writer closes the queue,
 * so later pushes hand their frame back.
 */
#include "browser/cdp.h"

#include <csignal>

#include <fmt/format.h>

#include "browser/pipe.h"

namespace browser {

namespace {

using json = nlohmann::json;

// The one sentence for every closed-connection failure, whether it comes from the reader's drain
// or from cdp_start.
constexpr std::string_view kClosed = "The browser closed the connection.";

// Compact output with no indentation and no ASCII escaping; invalid UTF-8 is replaced instead of
// throwing, so building a frame never fails on odd text.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// One message from the browser: a reply to a waiting command, an event, or
// nothing usable.
void handle_message(CdpConnection& connection, const CdpEventHandler& handler, const std::string& text) {
    // Parsing without exceptions turns malformed text into a discarded value, which is dropped
    // silently with the non-objects.
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return;
    auto id = message.find("id");
    // Only an integer written without fraction or exponent is a reply id:
    // "5.0" parses as a float and "-5" as a signed integer.
    if (id != message.end() && id->is_number_unsigned()) {
        // The slot is moved out and erased under the lock, so each reply reaches its slot at most
        // once and is sent to it after the lock is released.
        std::shared_ptr<CdpReplySlot> slot;
        {
            std::lock_guard lock(connection.pending_mutex);
            auto it = connection.pending.find(id->get<uint64_t>());
            // Replies for ids no longer registered are dropped here: a cdp_send command, or one
            // that cdp_wait_unless forgot after a timeout or give-up.
            if (it == connection.pending.end()) return;
            slot = std::move(it->second);
            connection.pending.erase(it);
        }
        // An "error" member fails the command even when a "result" is also present; its text is
        // used only when "message" is a string.
        auto error = message.find("error");
        if (error != message.end()) {
            std::string why = "unknown error";
            if (error->is_object()) {
                auto m = error->find("message");
                if (m != error->end() && m->is_string()) why = m->get<std::string>();
            }
            slot->send(core::fail(std::move(why)));
            return;
        }
        auto result = message.find("result");
        slot->send(result == message.end() ? json(nullptr) : std::move(*result));
        return;
    }
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return;
    std::optional<std::string> session;
    auto sid = message.find("sessionId");
    if (sid != message.end() && sid->is_string()) session = sid->get<std::string>();
    auto params = message.find("params");
    // A static null, so the reference handed to the handler stays valid when params are absent.
    static const json null_params;
    if (handler)
        handler(connection, session, method->get_ref<const std::string&>(),
                params == message.end() ? null_params : *params);
}

void reader_task(std::shared_ptr<CdpPipe> pipe, std::shared_ptr<CdpConnection> connection, CdpEventHandler handler) {
    while (auto message = pipe->read()) handle_message(*connection, handler, *message);
    // Set before the drain, to pair with cdp_start's second check under the same lock.
    connection->closed.store(true);
    // Entries are swapped out under the lock and failed outside it, so nobody can register into
    // the map being drained.
    std::unordered_map<uint64_t, std::shared_ptr<CdpReplySlot>> waiting;
    {
        std::lock_guard lock(connection->pending_mutex);
        waiting.swap(connection->pending);
    }
    for (auto& [id, slot] : waiting) slot->send(core::fail(std::string(kClosed)));
}

// Holds only the queue and the pipe, not the connection, so it does not keep the connection alive;
// the connection's destructor calling senders_gone is what lets pop end.
void writer_task(std::shared_ptr<CdpFrameQueue> queue, std::shared_ptr<CdpPipe> pipe) {
    // A browser that has gone makes the write fail; the signal it raises
    // must not end the program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The mask applies to this thread only, so a SIGPIPE raised by a write on this thread is held
    // instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    while (auto frame = queue->pop()) {
        if (!pipe->write(*frame)) break;
    }
    // Closing the queue after the writer side discards unsent frames and makes every later push
    // return its frame, which cdp_start reports as Closed.
    pipe->close_writer();
    queue->close();
}

}  // namespace

std::optional<std::string> CdpFrameQueue::push(std::string frame) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return frame;
        m_frames.push_back(std::move(frame));
    }
    m_cv.notify_one();
    return std::nullopt;
}

std::optional<std::string> CdpFrameQueue::pop() {
    std::unique_lock lock(m_mutex);
    // With senders gone but frames still queued, pop keeps handing them out; it gives nothing only
    // once the queue is empty or it has been closed.
    m_cv.wait(lock, [&] { return m_closed || !m_frames.empty() || m_senders_gone; });
    if (m_closed || m_frames.empty()) return std::nullopt;
    std::string frame = std::move(m_frames.front());
    m_frames.pop_front();
    return frame;
}

void CdpFrameQueue::senders_gone() {
    {
        std::lock_guard lock(m_mutex);
        m_senders_gone = true;
    }
    m_cv.notify_all();
}

void CdpFrameQueue::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_frames.clear();
    }
    m_cv.notify_all();
}

CdpConnection::CdpConnection(core::Clock& clock, core::Clock::Duration reply_limit)
    : clock(&clock), reply_limit(reply_limit) {}

// Lets the writer finish the frames already queued and then stop.
CdpConnection::~CdpConnection() { outgoing->senders_gone(); }

core::Expected<std::shared_ptr<CdpConnection>> cdp_open(std::shared_ptr<CdpPipe> pipe, CdpEventHandler handler,
                                                        core::Clock& clock, core::Clock::Duration reply_limit) {
    auto connection = std::make_shared<CdpConnection>(clock, reply_limit);
    // A writer without its reader ends with the connection, the last sender.
    TRY(core::spawn("cdp-writer", [queue = connection->outgoing, pipe] { writer_task(queue, pipe); }));
    TRY(core::spawn("cdp-reader", [pipe, connection, handler = std::move(handler)]() mutable {
        reader_task(std::move(pipe), std::move(connection), std::move(handler));
    }));
    return connection;
}

std::pair<uint64_t, std::string> cdp_request_frame(CdpConnection& connection, std::string_view method,
                                                   const std::optional<std::string>& session_id, const json& params) {
    // fetch_add gives every frame a distinct id, counting from 1, even when threads race.
    uint64_t id = connection.next_id.fetch_add(1);
    // Built by hand to fix the key order; method and session id go through json for escaping, e.g.
    // {"id":3,"method":"Page.navigate","params":{"url":"x"}}.
    std::string frame =
        fmt::format(R"({{"id":{},"method":{},"params":{})", id, compact(json(std::string(method))), compact(params));
    if (session_id) frame += fmt::format(R"(,"sessionId":{})", compact(json(*session_id)));
    frame += '}';
    return {id, std::move(frame)};
}

std::optional<std::string> cdp_queue_frame(CdpConnection& connection, std::string frame) {
    return connection.outgoing->push(std::move(frame));
}

void cdp_send(CdpConnection& connection, std::string_view method, const std::optional<std::string>& session_id,
              const json& params) {
    // The id is never registered, so any reply to this command is dropped by handle_message.
    auto [id, frame] = cdp_request_frame(connection, method, session_id, params);
    (void)id;
    (void)cdp_queue_frame(connection, std::move(frame));
}

core::Expected<CdpStarted> cdp_start(CdpConnection& connection, std::string_view method,
                                     const std::optional<std::string>& session_id, const json& params) {
    if (connection.closed.load()) return core::fail(CdpFailure::Closed, std::string(kClosed));
    auto [id, frame] = cdp_request_frame(connection, method, session_id, params);
    auto slot = std::make_shared<CdpReplySlot>();
    {
        std::lock_guard lock(connection.pending_mutex);
        // The reader sets `closed` before it drains the map: an entry put
        // in after the drain would wait for nothing.
        if (connection.closed.load()) return core::fail(CdpFailure::Closed, std::string(kClosed));
        connection.pending[id] = slot;
    }
    // A frame handed back means the writer has ended; the entry is removed so nothing waits for a
    // reply that cannot come.
    if (cdp_queue_frame(connection, std::move(frame))) {
        std::lock_guard lock(connection.pending_mutex);
        connection.pending.erase(id);
        return core::fail(CdpFailure::Closed, std::string(kClosed));
    }
    return CdpStarted{id, std::move(slot), connection.clock->now() + connection.reply_limit};
}

std::optional<core::Expected<json>> cdp_wait_unless(CdpConnection& connection, std::string_view method,
                                                    CdpStarted& call, core::Clock& clock, core::Clock::Time deadline,
                                                    core::Clock::Duration every, const std::function<bool()>& give_up,
                                                    std::stop_token stop) {
    // Removing the entry makes a late reply hit the unknown-id branch and be dropped.
    auto forget = [&] {
        std::lock_guard lock(connection.pending_mutex);
        connection.pending.erase(call.id);
    };
    for (;;) {
        // With give_up, the wait runs in slices of at most `every` and never past the deadline,
        // e.g. a deadline 20 s away polled each 100 ms.
        const auto until = give_up ? std::min(deadline, clock.now() + every) : deadline;
        std::optional<core::Expected<json>> outcome;
        switch (call.slot->wait_until(outcome, until, clock, stop)) {
            case core::WaitStatus::Value:
                if (*outcome) return std::move(*outcome).value();
                return core::fail(CdpFailure::Failed, fmt::format("{} failed: {}", method, outcome->error()));
            case core::WaitStatus::Closed: return core::fail(CdpFailure::Closed, std::string(kClosed));
            case core::WaitStatus::Stopped: return cdp_abandoned();
            case core::WaitStatus::TimedOut: break;
        }
        // A timed-out slice ends the call only once the real deadline has passed, and the deadline
        // is checked before give_up, so a call past its deadline reports a timeout.
        if (clock.now() >= deadline) {
            forget();
            return core::fail(CdpFailure::TimedOut, fmt::format("The browser did not answer {} in time.", method));
        }
        if (give_up && give_up()) {
            forget();
            return std::nullopt;
        }
    }
}

core::Expected<json> cdp_wait(CdpConnection& connection, std::string_view method, CdpStarted& call, core::Clock& clock,
                              core::Clock::Time deadline, std::stop_token stop) {
    // Without give_up the nullopt branch cannot be reached, so the optional always holds a result.
    return *cdp_wait_unless(connection, method, call, clock, deadline, {}, {}, stop);
}

core::Expected<json> cdp_call(CdpConnection& connection, std::string_view method,
                              const std::optional<std::string>& session_id, json params, std::stop_token stop) {
    auto call = TRY(cdp_start(connection, method, session_id, params));
    return cdp_wait(connection, method, call, *connection.clock, call.deadline, stop);
}

core::Expected<std::vector<json>> cdp_call_all(CdpConnection& connection, const std::vector<CdpCommand>& commands,
                                               std::stop_token stop) {
    std::vector<core::Expected<CdpStarted>> calls;
    calls.reserve(commands.size());
    // Every command is started before any reply is waited for; a start failure is kept in place
    // instead of stopping the later starts.
    for (const auto& c : commands) calls.push_back(cdp_start(connection, c.method, c.session_id, c.params));
    std::vector<json> results;
    for (size_t i = 0; i < commands.size(); ++i) {
        // A failure at position i is returned only after the replies before it have come; commands
        // after it are not waited for and stay registered until their reply comes or the
        // connection ends.
        if (!calls[i]) return calls[i].failure();
        results.push_back(
            TRY(cdp_wait(connection, commands[i].method, *calls[i], *connection.clock, calls[i]->deadline, stop)));
    }
    return results;
}

}  // namespace browser
