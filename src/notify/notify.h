#pragma once
// Desktop notifications and reply watchers: the notification kinds and
// preferences, the shared Notifier and Watchers states, raising a
// notification, and starting a reply watcher.
//
// THREAD-SAFETY: every function here may be called from any thread unless it
// says otherwise. Functions that say "Blocks." wait on the session bus or the
// network and must not run on the main thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/expected.h"
#include "core/json.h"

namespace notify {

// ---------------------------------------------------------------- kinds

// What a notification is about; the codes are stable.
enum class NotifyKind : uint8_t {
    Done = 0,
    Failed = 1,
    Network = 2,
    Approval = 3,
    Offline = 4,
    Online = 5,
    Unlinked = 6,
    Test = 7,
};

// "done", "failed", "network", "approval", "offline", "online", "unlinked",
// "test".
std::string_view kind_name(NotifyKind kind);
// Exact, case-sensitive.
std::optional<NotifyKind> kind_from_name(std::string_view name);
// Reads the kind's name, or an object {"name": null} with exactly that one
// member. Errors are the JSON reader's texts, listing the eight names.
core::Expected<NotifyKind> read_kind(const core::OrderedJson& value);
// The kind's name as a JSON string.
core::OrderedJson kind_to_json(NotifyKind kind);

// ---------------------------------------------------------------- prefs

enum class Lang : uint8_t { Fa = 0, En = 1 };

// The user's notification preferences ("notifications.json").
struct Prefs {
    bool enabled = true;
    bool sound = true;
    bool preview = true;
    Lang lang = Lang::Fa;
    bool operator==(const Prefs&) const = default;
};

// Reads a Prefs record: an object whose four keys are all optional (missing
// ones take the defaults, unknown keys skipped, a repeated key "duplicate
// field `x`"), or an array of up to four values in field order. Errors are
// the record reader's texts.
core::Expected<Prefs> read_prefs(const core::OrderedJson& value);
// Reads the whole text of "notifications.json": one Prefs value with nothing
// but white space around it.
core::Expected<Prefs> prefs_from_json(std::string_view text);
// {"enabled":..,"sound":..,"preview":..,"lang":".."} in that key order.
core::OrderedJson prefs_to_ordered_json(const Prefs& prefs);
// The same, written compact without white space.
std::string prefs_to_json(const Prefs& prefs);

struct FixedText {
    std::string_view title;
    std::string_view body;
};
// The fixed title and body of a kind in a language.
FixedText notify_fixed_text(NotifyKind kind, Lang lang);

// ---------------------------------------------------------------- Notifier

// The shared state of the notifications. The path is fixed at creation; the
// preferences, the notified message ids and the last-shown times each have
// their own lock, taken alone and briefly.
//
// THREAD-SAFETY: thread-safe.
class Notifier {
public:
    explicit Notifier(std::string path, Prefs prefs = {});

    const std::string& path() const { return m_path; }

    Prefs prefs() const;
    void set_prefs_in_memory(const Prefs& prefs);

    // Message-id rule: empties the set when it holds 1,025 or more ids, then
    // true (and the id recorded) when `mid` was not there yet.
    bool claim_message(int64_t mid);
    void release_message(int64_t mid);
    // Empties the set (unlinking the device).
    void forget_messages();
    size_t notified_count() const;

    // Throttle: drops entries 4 seconds old or older, then true (and the
    // pair recorded at `now`) when (kind, chat) has no entry left.
    bool claim_throttle(NotifyKind kind, const std::string& chat, core::Clock::Time now);

private:
    const std::string m_path;
    mutable std::mutex m_prefs_mutex;
    Prefs m_prefs;
    mutable std::mutex m_ids_mutex;
    std::set<int64_t> m_notified_ids;
    std::mutex m_shown_mutex;
    std::map<std::pair<NotifyKind, std::string>, core::Clock::Time> m_last_shown;
};

// Makes the Notifier of "notifications.json" at `path`. A missing,
// unreadable or invalid file gives the default preferences. Never fails and
// writes nothing. Blocks (one small file read).
std::shared_ptr<Notifier> notifier_load(std::string path);

// A copy of the current preferences.
Prefs notifier_prefs(const Notifier& notifier);

// Replaces the preferences in memory, then creates the folder and writes the
// file by atomic replace. A failure to write is ignored: the new preferences
// stay in force until the program ends. Blocks (one small file write).
void notifier_set_prefs(Notifier& notifier, const Prefs& prefs);

// ---------------------------------------------------------------- sending

// The input of one notification.
struct NotifyRequest {
    NotifyKind kind = NotifyKind::Test;
    std::string chat;  // the chat's display title; may be empty
    std::string text;  // message content; may be empty
    std::optional<int64_t> mid;
};

enum class NotifyOutcome { Shown, Skipped };

// "shown" / "skipped".
std::string_view outcome_name(NotifyOutcome outcome);

// Decides whether to show the notification, asks for the main window's
// attention, composes the texts and shows it through the desktop
// notification service. Uses the registered Notifier; an error is the
// display's failure text. Blocks (call it on a task, never the main thread).
core::Expected<NotifyOutcome> notify_send(NotifyRequest request);

// Runs notify_send on a detached task and drops its outcome. Returns at once.
void notify_in_background(NotifyRequest request);

// False exactly when window "main" exists, is visible, not minimized and
// focused: the user is looking at the program.
bool notify_window_allows();

// ---------------------------------------------------------------- watchers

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
    std::function<Prefs()> prefs;               // null: the registered Notifier's
    std::function<void(NotifyRequest)> notify;  // null: notify_in_background
    std::function<void()> on_task_end;          // tests: called when a task ends
};

// Checks the arguments ("invalid chat id", "invalid message id", "invalid
// token"), then creates or replaces the chat's watcher and starts its task.
// Same chat and mid as a running watcher: nothing happens.
core::Expected<void> watch_start(const std::shared_ptr<Watchers>& watchers, const std::string& chat, int64_t mid,
                                 std::string_view token, std::string title, WatchEnv env);

}  // namespace notify
