#pragma once
// Reply watchers: one task per chat that polls the chat's reply and raises
// a notification when it arrives while the user looks elsewhere.
//
// THREAD-SAFETY: every function here may be called from any thread unless it
// says otherwise.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/expected.h"
#include "core/handle.h"
#include "notify/notifier.h"
#include "notify/send.h"

namespace notify {

// One reply watcher, shared by the Watchers map and its task.
struct ReplyWatcher {
    ReplyWatcher(int64_t mid_, uint64_t seq_) : mid(mid_), seq(seq_) {}
    const int64_t mid;
    const uint64_t seq;
    // Set once to end the watcher; never cleared. Prefer stop(), which also
    // wakes the task from its sleep.
    std::atomic<bool> stopped{false};

    void stop() {
        stopped.store(true);
        m_wake.request_stop();
    }
    bool is_stopped() const { return stopped.load(); }
    std::stop_token wake_token() const { return m_wake.get_token(); }

private:
    std::stop_source m_wake;
};

// The running reply watchers, one per chat, at most eight.
//
// THREAD-SAFETY: thread-safe; one lock, never held across a wait.
class Watchers {
public:
    static constexpr size_t MAX_WATCHERS = 8;

    // Removes the chat's entry and returns its watcher (not stopped here).
    std::shared_ptr<ReplyWatcher> remove(std::string_view chat);
    // Stops every watcher and empties the map (unlinking the device).
    void stop_all();
    size_t size() const;
    std::shared_ptr<ReplyWatcher> find(std::string_view chat) const;

    // The steps of watch_start under the lock: nullptr when the chat already
    // has a watcher for `mid`; otherwise the new watcher, after stopping a
    // replaced watcher and evicting the oldest of eight.
    std::shared_ptr<ReplyWatcher> start(const std::string& chat, int64_t mid);
    // Removes the chat's entry only when it is this very watcher.
    void finish(const std::string& chat, const std::shared_ptr<ReplyWatcher>& watcher);

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<ReplyWatcher>, std::less<>> m_by_chat;
    std::atomic<uint64_t> m_next_seq{0};
};

// Removes the chat's watcher and returns it, or nullptr. The caller sets its
// stop flag (ReplyWatcher::stop()).
std::shared_ptr<ReplyWatcher> watchers_remove(Watchers& watchers, std::string_view chat);

// What a reply watcher needs of the world; tests replace the pieces.
struct WatchEnv {
    std::string api_base;                       // no trailing "/"
    std::string user_agent;                     // "quelt-agent/0.6.3"
    core::Clock* clock = nullptr;               // null: the real clock
    std::chrono::milliseconds timeout{12000};   // whole request
    std::function<bool()> window_allows;        // null: notify_window_allows
    core::Handle<Notifier> notifier;            // the program's Notifier
    core::Handle<DbusDisplay> display;          // the program's display
    std::function<Prefs()> prefs;               // null: the Notifier's
    std::function<void(NotifyRequest)> notify;  // null: notify_in_background
    std::function<void()> on_task_end;          // tests: called when a task ends
};

// Checks the arguments ("invalid chat id", "invalid message id", "invalid
// token"), then creates or replaces the chat's watcher and starts its task.
// Same chat and mid as a running watcher: nothing happens.
core::Expected<void> watch_start(const std::shared_ptr<Watchers>& watchers, const std::string& chat, int64_t mid,
                                 std::string_view token, std::string title, WatchEnv env);

}  // namespace notify
