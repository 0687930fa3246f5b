#pragma once
// A file watcher on inotify: one watch per folder (not its subfolders), and
// a thread of its own that turns the kernel's notifications into events for
// a handler.
//
// THREAD-SAFETY: create, add, remove and destruction by one owner; the
// handler runs on the watcher's thread. The destructor stops and joins that
// thread, so no handler call follows it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
};

struct WatchEvent {
    WatchKind kind = WatchKind::Other;
    std::vector<std::string> paths;  // absolute
    bool rescan = false;             // events were lost; everything may have changed
    // The system removed the watch of the one folder in `paths` (the folder
    // went, perhaps to be made again): nothing in it is reported any more
    // until it is watched again.
    bool unwatched = false;
};

// One result: an event, or an error of the watcher itself.
struct WatchResult {
    std::optional<std::string> error;
    WatchEvent event;
};

class FileWatcher {
public:
    using Handler = std::function<void(WatchResult)>;

    static core::Expected<std::unique_ptr<FileWatcher>> create(Handler handler);
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Watches one folder (links not followed); false when refused.
    bool add(const std::string& folder);
    // False when it was not watched.
    bool remove(const std::string& folder);

private:
    FileWatcher(core::UniqueFd inotify_fd, core::UniqueFd wake_fd, Handler handler);
    void run();
    void dispatch(const char* buffer, size_t length);

    core::UniqueFd m_fd;
    core::UniqueFd m_wake_fd;
    Handler m_handler;
    std::mutex m_mutex;                    // guards the two maps
    std::map<int, std::string> m_paths;    // watch descriptor -> folder
    std::map<std::string, int> m_watches;  // folder -> watch descriptor
    std::thread m_thread;
};

}  // namespace mention
