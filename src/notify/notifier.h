#pragma once
// The shared state of the notifications: the preferences in force, the
// message ids already notified and the last-shown times.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/clock.h"
#include "notify/kinds.h"
#include "notify/prefs.h"

namespace notify {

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

// Replaces the preferences in memory, then saves them (notifier_save_prefs).
// Blocks (one small file write).
void notifier_set_prefs(Notifier& notifier, const Prefs& prefs);
// Creates the folder and writes the preferences in force now to the file by
// atomic replace. Writes run one at a time, each with the preferences in
// force when it runs, so the file ends with the latest. A failure to write is
// ignored: the preferences stay in force until the program ends. Blocks.
void notifier_save_prefs(const Notifier& notifier);

}  // namespace notify
