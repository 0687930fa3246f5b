#pragma once
// A file watcher on inotify: one watch per folder (not its subfolders), and
// a thread of its own that turns the kernel's notifications into events for
// a handler.
//
// A watch belongs to its folder, not to the path it was added under: when a
// watched folder is renamed between watched folders, it and the folders
// below it are reported under their new paths; when it moves out of every
// watched folder, its watches and those below it are removed and the owner
// is told. Adding a folder whose watch is known under another path (its
// move was not seen) takes the new path; a watch left without a path that
// way is an orphan, which remove_orphans() ends.
//
// THREAD-SAFETY: create, add, remove, the queries and destruction by one
// owner; the handler runs on the watcher's thread. The destructor stops and
// joins that thread, so no handler call follows it.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "core/fd.h"

namespace mention {

enum class WatchKind : uint8_t {
    Access,  // opened, read or closed
    Create,
    ModifyData,
    ModifyMetadata,
    ModifyName,  // moved in or out
    ModifyOther,
    Remove,
    Other,
    // Events were lost; everything may have changed. No paths.
    EventsLost,
    // The one folder in `paths` is no longer watched: it went (the system
    // dropped its watch; it may be made again), or it moved out of every
    // watched folder (its watches were removed, its subfolders' too).
    // Nothing done at that path is reported until it is watched again.
    Unwatched,
};

struct WatchEvent {
    WatchKind kind = WatchKind::Other;
    std::vector<std::string> paths;  // absolute
};

// One result: an event, or an error of the watcher itself.
struct WatchResult {
    std::optional<std::string> error;
    WatchEvent event;
};

enum class WatchAdd : uint8_t {
    Added,
    Refused,        // not a folder, gone, no permission
    AtSystemLimit,  // the system's limit on watches is reached (ENOSPC)
};

class FileWatcher {
public:
    using Handler = std::function<void(WatchResult)>;

    static core::Expected<std::unique_ptr<FileWatcher>> create(Handler handler);
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Watches one folder (links not followed) under `folder`, also when its
    // watch was known under another path.
    WatchAdd add(const std::string& folder);
    // False when it was not watched.
    bool remove(const std::string& folder);
    // Whether a watch is known under `folder`.
    bool watching(const std::string& folder) const;
    // The watches in use, orphans included.
    size_t size() const;
    // The paths of the watches, in byte order.
    std::vector<std::string> folders() const;
    // Removes the watches that no path names any more.
    void remove_orphans();

private:
    FileWatcher(core::UniqueFd inotify_fd, core::UniqueFd wake_fd, Handler handler);
    void run();
    void dispatch(const char* buffer, size_t length);
    // The changes of the maps that moves make; the caller holds m_mutex.
    void moved_from(uint32_t cookie, std::string path);
    void moved_to(uint32_t cookie, const std::string& path);
    bool moved_away(int wd, std::string& folder);
    void follow(int wd);
    void forget(int wd);

    core::UniqueFd m_fd;
    core::UniqueFd m_wake_fd;
    Handler m_handler;
    mutable std::mutex m_mutex;            // guards the maps and the moves below
    std::map<int, std::string> m_paths;    // watch descriptor -> folder
    std::map<std::string, int> m_watches;  // folder -> watch descriptor
    // Folders seen leaving a watched folder (cookie, old path), and watches
    // that a seen move took to their new path, each awaiting the kernel's
    // word that its folder moved. Both short: the kernel reports the three
    // notes of a move one after the other.
    std::deque<std::pair<uint32_t, std::string>> m_leaving;
    std::deque<int> m_followed;
    std::thread m_thread;
};

}  // namespace mention
