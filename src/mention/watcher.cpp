#include "mention/watcher.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "core/text.h"
#include "core/threads.h"

namespace mention {

namespace {

// Changes of the folder's entries and of the folder itself; reads and opens
// are never asked for.
constexpr uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

WatchKind kind_of(uint32_t mask) {
    if (mask & IN_CREATE) return WatchKind::Create;
    if (mask & (IN_DELETE | IN_DELETE_SELF)) return WatchKind::Remove;
    if (mask & IN_MODIFY) return WatchKind::ModifyData;
    if (mask & IN_ATTRIB) return WatchKind::ModifyMetadata;
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return WatchKind::ModifyName;
    if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) return WatchKind::Access;
    return WatchKind::Other;
}

}  // namespace

core::Expected<std::unique_ptr<FileWatcher>> FileWatcher::create(Handler handler) {
    core::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return core::fail(core::last_os_error());
    core::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return core::fail(core::last_os_error());
    std::unique_ptr<FileWatcher> w(new FileWatcher(std::move(fd), std::move(wake), std::move(handler)));
    try {
        w->m_thread = std::thread([raw = w.get()] {
            core::SignalStack signal_stack;
            pthread_setname_np(pthread_self(), "mention-watch");
            raw->run();
        });
    } catch (const std::system_error& e) {
        return core::fail(e.what());
    }
    return w;
}

FileWatcher::FileWatcher(core::UniqueFd inotify_fd, core::UniqueFd wake_fd, Handler handler)
    : m_fd(std::move(inotify_fd)), m_wake_fd(std::move(wake_fd)), m_handler(std::move(handler)) {}

FileWatcher::~FileWatcher() {
    if (m_thread.joinable()) {
        uint64_t one = 1;
        while (::write(m_wake_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
}

bool FileWatcher::add(const std::string& folder) {
    int wd = ::inotify_add_watch(m_fd.get(), folder.c_str(), WATCH_MASK);
    if (wd < 0) return false;
    std::lock_guard lock(m_mutex);
    // The same folder under a new name (it was renamed) keeps its watch.
    auto old = m_paths.find(wd);
    if (old != m_paths.end() && old->second != folder) m_watches.erase(old->second);
    m_paths[wd] = folder;
    m_watches[folder] = wd;
    return true;
}

bool FileWatcher::remove(const std::string& folder) {
    int wd = -1;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_watches.find(folder);
        if (it == m_watches.end()) return false;
        wd = it->second;
        m_watches.erase(it);
        m_paths.erase(wd);
    }
    return ::inotify_rm_watch(m_fd.get(), wd) == 0;
}

void FileWatcher::run() {
    alignas(struct inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{m_fd.get(), POLLIN, 0}, {m_wake_fd.get(), POLLIN, 0}};
    for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            m_handler(WatchResult{core::last_os_error(), {}});
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents) {
                m_handler(WatchResult{std::string("the file watcher failed"), {}});
                return;
            }
            continue;
        }
        for (;;) {
            ssize_t got = ::read(m_fd.get(), buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) break;
                m_handler(WatchResult{core::last_os_error(), {}});
                return;
            }
            if (got == 0) break;
            dispatch(buffer, static_cast<size_t>(got));
        }
    }
}

void FileWatcher::dispatch(const char* buffer, size_t length) {
    for (size_t off = 0; off + sizeof(inotify_event) <= length;) {
        inotify_event ev;
        std::memcpy(&ev, buffer + off, sizeof ev);
        const char* name = buffer + off + sizeof ev;
        off += sizeof ev + ev.len;

        WatchResult result;
        if (ev.mask & IN_Q_OVERFLOW) {
            result.event.kind = WatchKind::Other;
            result.event.rescan = true;
            m_handler(std::move(result));
            continue;
        }
        std::string folder;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_paths.find(ev.wd);
            if (it == m_paths.end()) continue;
            folder = it->second;
            if (ev.mask & IN_IGNORED) {
                // The kernel dropped the watch (the folder is gone). A newer
                // watch of the same path is not affected.
                auto w = m_watches.find(folder);
                const bool current = w != m_watches.end() && w->second == ev.wd;
                if (current) m_watches.erase(w);
                m_paths.erase(it);
                if (!current) continue;
                result.event.unwatched = true;
            }
        }
        if (result.event.unwatched) {
            result.event.kind = WatchKind::Other;
            result.event.paths.push_back(std::move(folder));
            m_handler(std::move(result));
            continue;
        }
        size_t name_len = ev.len ? ::strnlen(name, ev.len) : 0;
        std::string path = folder;
        if (name_len) {
            if (path.back() != '/') path.push_back('/');
            path.append(name, name_len);
        }
        result.event.kind = kind_of(ev.mask);
        result.event.paths.push_back(std::move(path));
        m_handler(std::move(result));
    }
}

}  // namespace mention
