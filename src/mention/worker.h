#pragma once
// The worker thread of one open index: loads the index file or walks the
// whole workspace, watches its folders, applies changes in batches, compares
// the index with the disk every 90 seconds, saves the file (later after
// failures), announces every change, and ends on Stop, when its channel
// closes, or after 20 minutes without use.
//
// THREAD-SAFETY: an IndexWorker belongs to its thread. It shares with the
// registry only the state (behind its lock), the atomics and the channel.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "core/clock.h"
#include "mention/channel.h"
#include "mention/model.h"
#include "mention/watcher.h"

namespace mention {

struct WorkerStop {};
// A pick changed the state: its save is scheduled like that of any change.
struct WorkerPicked {};
using WorkerMessage = std::variant<WatchResult, WorkerStop, WorkerPicked>;
using WorkerChannel = Channel<WorkerMessage>;

inline constexpr size_t WALK_BATCH = 2000;
inline constexpr auto WALK_NOTIFY_GAP = std::chrono::milliseconds(300);
inline constexpr auto BATCH_QUIET = std::chrono::milliseconds(250);
inline constexpr auto BATCH_LONGEST = std::chrono::seconds(2);
inline constexpr size_t BATCH_MAX_EVENTS = 4096;
inline constexpr auto STALE_PERIOD = std::chrono::seconds(90);
inline constexpr auto LONGEST_WAIT = std::chrono::seconds(60);
inline constexpr auto SAVE_DELAY = std::chrono::seconds(10);
inline constexpr uint32_t SAVE_BACKOFF_STEPS = 6;
inline constexpr uint64_t IDLE_LIMIT_MS = 1200000;
inline constexpr size_t MAX_WATCHED = 4096;

// 10 s doubled per failed save, at most six times.
std::chrono::seconds mention_save_delay(uint32_t fail_count);
// Milliseconds since the epoch by the wall clock, 0 before it.
uint64_t mention_now_ms(core::Clock& clock);

// Tells who waits that a worker has ended (its final save done or skipped).
class WorkerEnd {
public:
    void mark();
    // Waits until mark() or the deadline; returns whether it was marked.
    bool wait_until(core::Clock::Time deadline, core::Clock& clock);

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    bool m_ended = false;
};

struct IndexWorker {
    std::shared_ptr<WorkerChannel> channel;  // the receiving end
    WorkerChannel::Sender sender;            // handed to the file watcher
    std::string root;                        // canonical root path
    std::string root_text;                   // its UTF-8 text, stored in the file
    std::string index_path;
    // The index lies in the temporary folder that every user shares: its
    // folder is used only when it is a private folder of this user.
    bool private_index_folder = false;
    core::Clock::Time last_change;
    std::shared_ptr<IndexState> state;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::shared_ptr<std::atomic<uint64_t>> last_used_ms;
    std::shared_ptr<std::atomic<bool>> alive;
    std::shared_ptr<WorkerEnd> ended;  // marked right after `alive` is cleared
    // Called on the worker with the state's `announcing` lock held: it must
    // not take the registry's lock nor wait.
    std::function<void(uint64_t revision)> on_changed;
    core::Clock* clock = &core::real_clock();
};

// The body of the worker thread; returns when the worker ends.
void mention_worker_main(IndexWorker worker);

}  // namespace mention
