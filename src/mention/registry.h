#pragma once
// The registry of open workspace indexes (the Mentions state): one lock over
// a map from the root text (the canonical root path as UTF-8, invalid bytes
// replaced) to the handle of that root's index. At most three stay open; the
// least recently used one is closed when a fourth is opened. Closing only
// asks the worker to stop; nobody waits for it.
//
// THREAD-SAFETY: Mentions is thread-safe; its lock is held only for map
// work, never across a wait. Lock order: Mentions, then an index's
// `announcing` lock, then its state lock; the workers never take Mentions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/expected.h"
#include "core/json.h"
#include "mention/model.h"
#include "mention/worker.h"

namespace mention {

inline constexpr size_t MAX_OPEN_INDEXES = 3;
// How long the program's exit waits for the workers' final saves.
inline constexpr auto EXIT_SAVE_WAIT = std::chrono::seconds(2);

// What the registry holds of one open index.
struct IndexHandle {
    WorkerChannel::Sender sender;
    std::shared_ptr<IndexState> state;
    std::shared_ptr<std::atomic<uint64_t>> search_counter;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::shared_ptr<std::atomic<uint64_t>> last_used_ms;
    std::shared_ptr<std::atomic<bool>> alive;
    std::shared_ptr<WorkerEnd> ended;
};

// What a command gets of an open index; valid after the index was closed.
struct OpenIndex {
    std::shared_ptr<IndexState> state;
    std::shared_ptr<std::atomic<uint64_t>> search_counter;
    std::string root_text;
    WorkerChannel::Sender sender;  // to tell the worker of a pick
};

struct MentionsOptions {
    core::Clock* clock = &core::real_clock();
    // The folder of the index files; unset: the application data folder's
    // "mention-index" (or the temporary folder's "quelt-mention/none.idx").
    std::optional<std::string> index_folder;
    // The application data folder, when one can be named; unset: none (the
    // index files then go to the temporary folder).
    std::function<std::optional<std::string>()> data_folder;
    // Called by the workers with the root text and the revision; unset: the
    // page event "ws-index-updated".
    std::function<void(const std::string& root_text, uint64_t revision)> on_changed;
};

class Mentions {
public:
    Mentions() = default;
    explicit Mentions(MentionsOptions options) : m_options(std::move(options)) {}

    // The open index of `root` (canonical), opened and its worker started
    // when needed. Never fails.
    OpenIndex open(const std::string& root);
    // Runs `fn(map)` under the lock and returns its result.
    template <class F>
    auto with_map(F&& fn) {
        std::lock_guard lock(m_mutex);
        return fn(m_indexes);
    }
    // Removes and returns the entry of `root_text`.
    std::optional<IndexHandle> take(const std::string& root_text);
    // Removes the entry of `root_text` and closes it, under the lock.
    void close(const std::string& root_text);
    // Empties the map and returns every handle it held.
    std::vector<IndexHandle> take_all();
    size_t size() const;
    core::Clock& clock() const { return *m_options.clock; }

private:
    MentionsOptions m_options;
    mutable std::mutex m_mutex;
    std::map<std::string, IndexHandle> m_indexes;
};

// mentions_open of the registry's callers.
inline OpenIndex mentions_open(Mentions& mentions, const std::string& root) { return mentions.open(root); }

// Sets the stop flag and sends Stop; a failed send is ignored. Does not wait.
void mention_handle_close(IndexHandle& handle);
// At exit: takes every index out of the registry and closes it, then waits
// for their workers' final saves, at most `wait` in all.
void mention_close_all(Mentions& mentions, core::Clock::Duration wait = EXIT_SAVE_WAIT);

// The canonical root folder of a root argument: trimmed, made absolute with
// links resolved, and required to be a folder. Errors: "No workspace folder is
// selected.", "Cannot open the workspace folder: {}", "The workspace is not a
// folder.". Blocks (file system).
core::Expected<std::string> mention_resolve_root(std::string_view root);
// The registry key of a canonical root path.
std::string mention_root_text(std::string_view root);

// "<data folder>/mention-index/<hash>.idx", or "<temp>/quelt-mention/none.idx"
// when there is no data folder.
std::string mention_index_path(const std::optional<std::string>& data_folder, std::string_view root_text);

// Sends "ws-index-updated" {revision, root} to every window.
void mention_emit_updated(const std::string& root_text, uint64_t revision);
// Its payload, keys in ascending order.
core::OrderedJson mention_updated_payload(const std::string& root_text, uint64_t revision);

// The work of the page command ws_index_close: a root that does not resolve is
// ignored; otherwise its entry is removed and closed.
void ws_index_close(Mentions& mentions, std::string_view root);

}  // namespace mention
