/*
 * Runs inotify on a thread of its own: create opens an inotify descriptor and an eventfd, both
 * nonblocking, and starts run, which polls the two and drains the notifications into dispatch.
 * dispatch maps each watch descriptor to a path through m_paths, adjusts the maps for folder moves
 * and dropped watches, and calls the handler outside m_mutex. The owner's add, remove and queries
 * share the two maps with that thread under m_mutex. A descriptor in m_paths whose path in
 * m_watches names another descriptor, or none, is an orphan. The destructor wakes run through the
 * eventfd and joins it.
 */
#include "mention/watcher.h"

#include <algorithm>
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

// Moves remembered while their notes arrive; the kernel sends them one
// after the other, so a few are plenty.
constexpr size_t MOVES_KEPT = 64;

// The first matching test wins, so a mask holding IN_CREATE with IN_ISDIR gives Create, and
// IN_MOVED_FROM alone gives ModifyName. Unrequested notes such as IN_IGNORED or IN_Q_OVERFLOW fall
// through to Other; dispatch overrides those cases.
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

// If the thread cannot start, w is destroyed with m_thread not joinable, so the destructor neither
// wakes nor joins.
core::Expected<std::unique_ptr<FileWatcher>> FileWatcher::create(Handler handler) {
    core::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return core::fail(core::last_os_error());
    core::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return core::fail(core::last_os_error());
    std::unique_ptr<FileWatcher> w(new FileWatcher(std::move(fd), std::move(wake), std::move(handler)));
    try {
        // The thread holds the raw pointer while the unique_ptr owns the object; the destructor
        // joins before any member is released.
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

// Writing 1 to the eventfd makes fds[1] readable, which ends run; the write is retried only on
// EINTR.
FileWatcher::~FileWatcher() {
    if (m_thread.joinable()) {
        uint64_t one = 1;
        while (::write(m_wake_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
}

WatchAdd FileWatcher::add(const std::string& folder) {
    // inotify hands back the same descriptor for a folder already watched, whatever path names it
    // now.
    int wd = ::inotify_add_watch(m_fd.get(), folder.c_str(), WATCH_MASK);
    if (wd < 0) return errno == ENOSPC ? WatchAdd::AtSystemLimit : WatchAdd::Refused;
    std::lock_guard lock(m_mutex);
    // The same folder under a new name keeps its watch and takes the name;
    // a watch known under this name before is left an orphan.
    auto old = m_paths.find(wd);
    // Example: "/w/a" holds wd 5 and is renamed unseen to "/w/b"; add("/w/b") gets wd 5, erases
    // "/w/a" from m_watches, and sets m_paths[5] to "/w/b". follow(5) makes a late IN_MOVE_SELF
    // for wd 5 be dropped rather than read as a move away.
    if (old != m_paths.end() && old->second != folder) {
        auto w = m_watches.find(old->second);
        if (w != m_watches.end() && w->second == wd) m_watches.erase(w);
        // The kernel's word of that move may still be on its way.
        follow(wd);
    }
    m_paths[wd] = folder;
    m_watches[folder] = wd;
    return WatchAdd::Added;
}

// The maps forget the folder first, so the kernel's later IN_IGNORED for wd finds no path in
// dispatch and is skipped; the result reflects only the kernel call.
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

bool FileWatcher::watching(const std::string& folder) const {
    std::lock_guard lock(m_mutex);
    return m_watches.count(folder) != 0;
}

size_t FileWatcher::size() const {
    std::lock_guard lock(m_mutex);
    return m_paths.size();
}

std::vector<std::string> FileWatcher::folders() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    out.reserve(m_watches.size());
    for (const auto& [folder, wd] : m_watches) out.push_back(folder);
    return out;
}

void FileWatcher::remove_orphans() {
    std::lock_guard lock(m_mutex);
    // A descriptor is kept only when its path maps back to it in m_watches.
    for (auto it = m_paths.begin(); it != m_paths.end();) {
        auto w = m_watches.find(it->second);
        if (w != m_watches.end() && w->second == it->first) {
            ++it;
            continue;
        }
        (void)::inotify_rm_watch(m_fd.get(), it->first);
        it = m_paths.erase(it);
    }
}

// The caller holds m_mutex; an unknown wd is ignored.
void FileWatcher::forget(int wd) {
    auto it = m_paths.find(wd);
    if (it == m_paths.end()) return;
    auto w = m_watches.find(it->second);
    if (w != m_watches.end() && w->second == wd) m_watches.erase(w);
    m_paths.erase(it);
    (void)::inotify_rm_watch(m_fd.get(), wd);
}

// A bounded queue: past 64 the oldest descriptor is dropped.
void FileWatcher::follow(int wd) {
    m_followed.push_back(wd);
    if (m_followed.size() > MOVES_KEPT) m_followed.pop_front();
}

void FileWatcher::moved_from(uint32_t cookie, std::string path) {
    m_leaving.emplace_back(cookie, std::move(path));
    if (m_leaving.size() > MOVES_KEPT) m_leaving.pop_front();
}

// Pairs with a moved_from by cookie; with no match the folder came from outside the watched
// folders and no map changes.
void FileWatcher::moved_to(uint32_t cookie, const std::string& path) {
    auto leaving = std::find_if(m_leaving.begin(), m_leaving.end(), [&](const auto& m) { return m.first == cookie; });
    if (leaving == m_leaving.end()) return;
    const std::string old = std::move(leaving->second);
    m_leaving.erase(leaving);
    // The folder's own watch, then those below it ("old.x" sorts between
    // "old" and "old/", so the two are looked up apart).
    std::vector<std::pair<std::string, int>> moving;
    if (auto own = m_watches.find(old); own != m_watches.end()) {
        moving.emplace_back(own->first, own->second);
        follow(own->second);
    }
    // Example: old "/w/a" moved to "/w/c": "/w/a/x" becomes "/w/c/x", while "/w/a.x" is untouched
    // because only names starting with "/w/a/" are taken.
    const std::string below = old + "/";
    for (auto it = m_watches.lower_bound(below); it != m_watches.end() && it->first.starts_with(below); ++it)
        moving.emplace_back(it->first, it->second);
    // All old names are erased before any new one is added, so a new name equal to another moving
    // folder's old name is not lost.
    for (const auto& [folder, wd] : moving) m_watches.erase(folder);
    for (auto& [folder, wd] : moving) {
        std::string now = path + folder.substr(old.size());
        m_paths[wd] = now;
        m_watches[std::move(now)] = wd;  // a watch under that name before is left an orphan
    }
}

// Returns true only when the folder left every watched folder and Unwatched should be reported. A
// followed descriptor consumes its self-move note.
bool FileWatcher::moved_away(int wd, std::string& folder) {
    if (auto followed = std::find(m_followed.begin(), m_followed.end(), wd); followed != m_followed.end()) {
        m_followed.erase(followed);
        return false;
    }
    auto own = m_watches.find(folder);
    if (own == m_watches.end() || own->second != wd) {
        forget(wd);  // an orphan: no path to tell of
        return false;
    }
    // Descriptors are collected first because forget erases from m_watches while the range is
    // walked.
    std::vector<int> leaving{wd};
    const std::string below = folder + "/";
    for (auto it = m_watches.lower_bound(below); it != m_watches.end() && it->first.starts_with(below); ++it)
        leaving.push_back(it->second);
    for (int w : leaving) forget(w);
    return true;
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
        // A wake ends the thread even with notifications still unread.
        if (fds[1].revents) return;
        // POLLERR or POLLHUP without POLLIN reports an error and ends the thread.
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents) {
                m_handler(WatchResult{std::string("the file watcher failed"), {}});
                return;
            }
            continue;
        }
        // The descriptor is nonblocking, so reads repeat until EAGAIN empties the queue.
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
    // Each record is a header followed by ev.len bytes of name, NUL-padded; off skips both, and
    // strnlen drops the padding.
    for (size_t off = 0; off + sizeof(inotify_event) <= length;) {
        inotify_event ev;
        std::memcpy(&ev, buffer + off, sizeof ev);
        const char* name = buffer + off + sizeof ev;
        off += sizeof ev + ev.len;

        WatchResult result;
        // Pending move notes are cleared, since their partners may be among the lost events.
        if (ev.mask & IN_Q_OVERFLOW) {
            {
                std::lock_guard lock(m_mutex);
                m_leaving.clear();
                m_followed.clear();
            }
            result.event.kind = WatchKind::EventsLost;
            m_handler(std::move(result));
            continue;
        }
        const size_t name_len = ev.len ? ::strnlen(name, ev.len) : 0;
        WatchKind kind = kind_of(ev.mask);
        std::string path;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_paths.find(ev.wd);
            // Descriptors already removed or forgotten are skipped.
            if (it == m_paths.end()) continue;
            path = it->second;
            // Only a descriptor still current for its path yields Unwatched; an orphan is dropped
            // silently.
            if (ev.mask & IN_IGNORED) {
                // The kernel dropped the watch (the folder is gone). A newer
                // watch of the same path is not affected.
                auto w = m_watches.find(path);
                const bool current = w != m_watches.end() && w->second == ev.wd;
                if (current) m_watches.erase(w);
                m_paths.erase(it);
                if (!current) continue;
                kind = WatchKind::Unwatched;
            } else if (ev.mask & IN_MOVE_SELF) {
                // Its move within the watched folders was followed already.
                if (!moved_away(ev.wd, path)) continue;
                kind = WatchKind::Unwatched;
            } else if (name_len) {
                if (path.back() != '/') path.push_back('/');
                path.append(name, name_len);
                // Only folder moves change the maps; a file's move is just reported.
                if ((ev.mask & IN_ISDIR) && (ev.mask & IN_MOVED_FROM)) moved_from(ev.cookie, path);
                if ((ev.mask & IN_ISDIR) && (ev.mask & IN_MOVED_TO)) moved_to(ev.cookie, path);
            }
        }
        // The handler runs after the lock is released.
        result.event.kind = kind;
        result.event.paths.push_back(std::move(path));
        m_handler(std::move(result));
    }
}

}  // namespace mention
