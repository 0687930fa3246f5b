#pragma once
// The DevTools protocol client: one connection per browser over its
// DevTools pipe. Commands carry the ids 1, 2, 3 ... of their connection; each
// reply goes to the command that waits for it; every event goes to one
// handler, called on the connection's reader task.
//
// THREAD-SAFETY: cdp_call, cdp_request_frame and cdp_queue_frame may be
// called from any thread, several at once. The event handler runs on the
// reader task, one event at a time; it must not wait for a reply.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/expected.h"
#include "core/runtime.h"

namespace browser {

class CdpPipe;

// Frames waiting for the writer task. Pushing never waits. The queue ends
// for the writer once every sender is gone; once the writer has closed it,
// pushes give their frame back.
class CdpFrameQueue {
public:
    // The frame back when the writer has closed the queue.
    std::optional<std::string> push(std::string frame);
    // Waits for the next frame; none once the senders are gone (the queue
    // is then empty) or the queue is closed.
    std::optional<std::string> pop();
    void senders_gone();
    void close();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::string> m_frames;
    bool m_senders_gone = false;
    bool m_closed = false;
};

using CdpReplySlot = core::OneShot<core::Expected<nlohmann::json>>;

// How long a command waits for its reply, unless its connection was opened
// with a limit of its own.
inline constexpr core::Clock::Duration kCdpReplyLimit = std::chrono::seconds(20);

// One per browser session; shared by the session, the reader task and every
// running command. Letting go of the last holder ends the writer task.
struct CdpConnection {
    explicit CdpConnection(core::Clock& clock = core::real_clock(), core::Clock::Duration reply_limit = kCdpReplyLimit);
    ~CdpConnection();
    CdpConnection(const CdpConnection&) = delete;
    CdpConnection& operator=(const CdpConnection&) = delete;

    std::shared_ptr<CdpFrameQueue> outgoing = std::make_shared<CdpFrameQueue>();
    std::mutex pending_mutex;
    std::unordered_map<uint64_t, std::shared_ptr<CdpReplySlot>> pending;
    std::atomic<uint64_t> next_id{1};
    // Set once by the reader task when the browser side has ended.
    std::atomic<bool> closed{false};
    core::Clock* clock;
    core::Clock::Duration reply_limit;
};

// Called on the reader task once per event: the connection, the event's
// session id (none when absent or not a string), its method and its params
// (null when absent).
using CdpEventHandler = std::function<void(CdpConnection& connection, const std::optional<std::string>& session_id,
                                           const std::string& method, const nlohmann::json& params)>;

// Opens the connection over the browser's pipe, starting the reader and
// writer tasks (nobody joins them). Fails only when the system gives no
// thread for them; the text says why.
core::Expected<std::shared_ptr<CdpConnection>> cdp_open(std::shared_ptr<CdpPipe> pipe, CdpEventHandler handler,
                                                        core::Clock& clock = core::real_clock(),
                                                        core::Clock::Duration reply_limit = kCdpReplyLimit);

// Takes the next id and builds the compact request frame: "id", "method",
// "params", then "sessionId" when given.
std::pair<uint64_t, std::string> cdp_request_frame(CdpConnection& connection, std::string_view method,
                                                   const std::optional<std::string>& session_id,
                                                   const nlohmann::json& params);

// Queues a frame for the writer; the frame back when the writer has ended.
std::optional<std::string> cdp_queue_frame(CdpConnection& connection, std::string frame);

// Sends a command without waiting for (or registering) its reply; a failure
// to queue is ignored. The dialog answers go this way.
void cdp_send(CdpConnection& connection, std::string_view method, const std::optional<std::string>& session_id,
              const nlohmann::json& params);

// Sends one command and waits up to the connection's reply limit (20
// seconds unless it was opened with another) for its reply; the reply's
// "result" (null when absent), or one of the failure sentences:
//   "The browser closed the connection."
//   "{method} failed: {message}" ("unknown error" without a string message)
//   "The browser did not answer {method} in time."
// A stop request abandons the wait at once (the error text is then
// kCdpAbandoned and nobody reports it); the command's entry stays until its
// reply comes or the connection ends. Blocks.
inline constexpr std::string_view kCdpAbandoned = "The browser command was abandoned.";
// The kind each of those failures carries, for callers that branch on it.
enum class CdpFailure { Closed = 1, Failed, TimedOut, Abandoned };
// The failure of a wait that a stop request abandoned.
inline core::Unexpected cdp_abandoned() { return core::fail(CdpFailure::Abandoned, std::string(kCdpAbandoned)); }
core::Expected<nlohmann::json> cdp_call(CdpConnection& connection, std::string_view method,
                                        const std::optional<std::string>& session_id, nlohmann::json params,
                                        std::stop_token stop = {});

// A command sent whose reply is waited for later: cdp_call in two halves,
// so that a reply can come while other work runs.
struct CdpStarted {
    uint64_t id = 0;
    std::shared_ptr<CdpReplySlot> slot;
    core::Clock::Time deadline;  // cdp_call's: the reply limit after sending, on the connection's clock
};
// Sends the command and registers for its reply. Fails only with "The
// browser closed the connection.".
core::Expected<CdpStarted> cdp_start(CdpConnection& connection, std::string_view method,
                                     const std::optional<std::string>& session_id, const nlohmann::json& params);
// Waits for a started command's reply until `deadline` on `clock`, with
// cdp_call's results and texts. Blocks.
core::Expected<nlohmann::json> cdp_wait(CdpConnection& connection, std::string_view method, CdpStarted& call,
                                        core::Clock& clock, core::Clock::Time deadline, std::stop_token stop = {});
// cdp_wait that also asks `give_up` each `every` while no reply has come;
// once it says yes, the command is forgotten and nothing is returned. Blocks.
std::optional<core::Expected<nlohmann::json>> cdp_wait_unless(CdpConnection& connection, std::string_view method,
                                                              CdpStarted& call, core::Clock& clock,
                                                              core::Clock::Time deadline, core::Clock::Duration every,
                                                              const std::function<bool()>& give_up,
                                                              std::stop_token stop = {});

struct CdpCommand {
    std::string method;
    std::optional<std::string> session_id;
    nlohmann::json params;
};
// Sends the commands back to back, in order, then waits for each reply in
// turn as cdp_call does (each with its own reply limit from its queuing).
// The results in order, or the failure of the first command that failed.
// Saves the round trips between commands that do not depend on each other.
// Blocks.
core::Expected<std::vector<nlohmann::json>> cdp_call_all(CdpConnection& connection,
                                                         const std::vector<CdpCommand>& commands,
                                                         std::stop_token stop = {});

}  // namespace browser
