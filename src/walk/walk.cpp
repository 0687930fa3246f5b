#include "walk/walk.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/file_stat.h"
#include "core/no_follow.h"
#include "core/runtime.h"

namespace walk {

namespace {

constexpr size_t LISTING_BUFFER = 64 * 1024;
// Folders down to this depth stay open while their entries are visited.
constexpr size_t OPEN_DEPTH = 64;

EntryType type_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryType::File;
    if (S_ISDIR(mode)) return EntryType::Dir;
    if (S_ISLNK(mode)) return EntryType::Symlink;
    return EntryType::Other;
}

// One folder's names, read whole before any of them is visited so that the
// folder's ignore files are known first, with the kind of each entry.
struct Listing {
    struct Item {
        uint32_t offset;
        uint32_t length;
        EntryType type;
    };
    std::string names;
    std::vector<Item> items;
    std::string_view name(const Item& item) const { return {names.data() + item.offset, item.length}; }
};

EntryType type_of(unsigned char d_type, int dir, const char* name) {
    switch (d_type) {
        case DT_REG: return EntryType::File;
        case DT_DIR: return EntryType::Dir;
        case DT_LNK: return EntryType::Symlink;
        case DT_UNKNOWN: {
            // File systems that give no type in listings: the entry itself,
            // relative to its folder.
            auto st = core::file_stat_at(dir, name, core::FollowLinks::No);
            if (!st) return EntryType::Other;
            return type_of_mode(st->mode);
        }
        default: return EntryType::Other;
    }
}

// Reads the names of the open folder `fd` into `listing`.
void read_listing(int fd, Listing& listing, char* buffer) {
    listing.names.clear();
    listing.items.clear();
    for (;;) {
        ssize_t n = ::getdents64(fd, buffer, LISTING_BUFFER);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            auto* d = reinterpret_cast<struct dirent64*>(buffer + off);
            off += d->d_reclen;
            std::string_view name(d->d_name);
            if (name == "." || name == "..") continue;
            listing.items.push_back({static_cast<uint32_t>(listing.names.size()), static_cast<uint32_t>(name.size()),
                                     type_of(d->d_type, fd, d->d_name)});
            listing.names.append(name);
        }
    }
}

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NONBLOCK;

// A folder of the walk, opened relative to the start, never by its path:
// the start itself, or `path` (an entry below it) in one lookup that follows
// no link and cannot leave the start. A folder swapped for a link since it
// was listed is not opened.
core::UniqueFd open_folder(int start_fd, size_t start_length, const std::string& path, size_t depth) {
    if (depth == 0) return core::UniqueFd(::openat(start_fd, ".", FOLDER_FLAGS | O_CLOEXEC));
    std::string_view rel = std::string_view(path).substr(start_length == 1 ? 1 : start_length + 1);
    auto fd = core::open_beneath(start_fd, rel, FOLDER_FLAGS);
    return fd ? std::move(*fd) : core::UniqueFd();
}

// Pushes the level of the folder whose listing this is (open as `fd`).
void push_level(IgnoreStack& stack, const std::string& folder, const Listing& listing, int fd) {
    bool has_ignore = false, has_gitignore = false, has_git = false;
    for (const auto& item : listing.items) {
        std::string_view name = listing.name(item);
        if (name == ".ignore")
            has_ignore = true;
        else if (name == ".gitignore")
            has_gitignore = true;
        else if (name == ".git")
            has_git = true;
    }
    stack.push(folder, has_ignore, has_gitignore, has_git, fd);
}

class Walker {
public:
    Walker(const WalkOptions& options, const std::function<WalkStep(const WalkEntry&)>& visit, std::string start,
           int start_fd)
        : m_options(options),
          m_visit(visit),
          m_stack(start, options.global_excludes),
          m_path(std::move(start)),
          m_start_fd(start_fd),
          m_start_length(m_path.size()) {}

    bool run(EntryType type) {
        size_t slash = m_path.rfind('/');
        std::string_view name = m_path.size() > 1 ? std::string_view(m_path).substr(slash + 1) : m_path;
        WalkStep step = m_visit(WalkEntry{m_path, name, 0, type});
        if (step == WalkStep::Stop) return true;
        if (type == EntryType::Dir && step != WalkStep::SkipDir && m_options.max_depth > 0) walk_dir(0, -1, {});
        return m_stopped;
    }

private:
    // Walks the folder at m_path, named `name` in the folder `parent_fd`
    // when that is open (else found below the start).
    void walk_dir(size_t depth, int parent_fd, std::string_view name) {
        if (m_listings.size() <= depth) m_listings.emplace_back();
        Listing& listing = m_listings[depth];
        core::UniqueFd fd =
            parent_fd >= 0
                ? core::UniqueFd(::openat(parent_fd, std::string(name).c_str(), FOLDER_FLAGS | O_NOFOLLOW | O_CLOEXEC))
                : open_folder(m_start_fd, m_start_length, m_path, depth);
        if (!fd) return;
        read_listing(fd.get(), listing, m_buffer.get());
        push_level(m_stack, m_path, listing, fd.get());
        // Kept open while its entries are visited, down to OPEN_DEPTH: a
        // visitor reads an entry's metadata relative to it, and the folders
        // below are opened from it.
        if (depth >= OPEN_DEPTH) fd.reset();
        const int dir_fd = fd.get();

        const size_t base = m_path.size();
        const bool root = base == 1;
        for (const auto& item : listing.items) {
            std::string_view entry_name = listing.name(item);
            m_path.resize(base);
            if (!root) m_path.push_back('/');
            m_path.append(entry_name);
            EntryType type = item.type;
            bool is_dir = type == EntryType::Dir;
            if (m_stack.ignored(m_path, entry_name, is_dir)) continue;
            WalkEntry entry{m_path, entry_name, depth + 1, type, dir_fd};
            if (m_options.filter && !m_options.filter(entry)) continue;
            WalkStep step = m_visit(entry);
            if (step == WalkStep::Stop) {
                m_stopped = true;
                break;
            }
            if (is_dir && step != WalkStep::SkipDir && depth + 1 < m_options.max_depth) {
                walk_dir(depth + 1, dir_fd, entry_name);
                if (m_stopped) break;
            }
        }
        m_path.resize(base);
        m_stack.pop();
    }

    const WalkOptions& m_options;
    const std::function<WalkStep(const WalkEntry&)>& m_visit;
    IgnoreStack m_stack;
    std::string m_path;
    const int m_start_fd;
    const size_t m_start_length;
    std::deque<Listing> m_listings;  // one per depth; a deque keeps the upper ones in place
    std::unique_ptr<char[]> m_buffer = std::make_unique<char[]>(LISTING_BUFFER);
    bool m_stopped = false;
};

// ---- the walk with folders listed ahead on helper threads ----

// Listed entries not yet visited above which helpers wait: bounds memory when
// the visitor is slow.
constexpr size_t AHEAD_LIMIT = 1 << 16;

// A folder to list. Helpers list folders ahead of the visitor, deepest and
// first-listed first (a stack), so that what they hold is mostly what the
// visitor meets next.
struct Folder {
    enum class State : uint8_t { Queued, Listing, Listed };
    Folder(std::string p, size_t d, IgnoreStack s) : path(std::move(p)), depth(d), stack(std::move(s)) {}

    const std::string path;
    const size_t depth;
    const IgnoreStack stack;  // the rules above it
    // Guarded by the walk's lock:
    State state = State::Queued;
    bool dropped = false;  // never to be visited: its listing is not used

    // Written by its one lister before `state` turns Listed, read after it:
    // the entries that pass the ignore files and the filter.
    struct Entry {
        uint32_t offset, length;
        EntryType type;
        std::shared_ptr<Folder> folder;  // for a folder to walk into
    };
    std::string names;
    std::vector<Entry> entries;
};

// The visitor never waits for a helper: a folder no helper has started it
// lists itself, and one a helper is still listing it lists again (a helper
// may be held off a processor for long on a busy machine).
class ParallelWalker {
public:
    ParallelWalker(const WalkOptions& options, const std::function<WalkStep(const WalkEntry&)>& visit, unsigned threads,
                   const std::function<void(std::string_view)>& helper_listing, int start_fd, size_t start_length)
        : m_options(options),
          m_visit(visit),
          m_threads(threads),
          m_helper_listing(helper_listing),
          m_start_fd(start_fd),
          m_start_length(start_length) {}

    ~ParallelWalker() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_work.notify_all();
        m_helpers.join();
    }

    bool run(std::string start, EntryType type) {
        IgnoreStack stack(start, m_options.global_excludes);
        size_t slash = start.rfind('/');
        std::string_view name = start.size() > 1 ? std::string_view(start).substr(slash + 1) : start;
        WalkStep step = m_visit(WalkEntry{start, name, 0, type});
        if (step == WalkStep::Stop) return true;
        if (type != EntryType::Dir || step == WalkStep::SkipDir || m_options.max_depth == 0) return false;
        auto top = std::make_shared<Folder>(std::move(start), 0, std::move(stack));
        top->state = Folder::State::Listing;
        list(*top, m_buffer.get());
        {
            std::lock_guard lock(m_mutex);
            listed(*top);
        }
        // Fewer helpers, or none: the visitor then lists every folder.
        for (unsigned i = 0; i < m_threads; ++i)
            if (!m_helpers.add([this] { help(); })) break;
        return visit_folder(*top);
    }

private:
    void help() {
        auto buffer = std::make_unique_for_overwrite<char[]>(LISTING_BUFFER);
        std::unique_lock lock(m_mutex);
        for (;;) {
            while (!m_stopping && (m_queue.empty() || m_ahead >= AHEAD_LIMIT)) {
                ++m_idle;
                m_work.wait(lock);
                --m_idle;
            }
            if (m_stopping) return;
            std::shared_ptr<Folder> folder = std::move(m_queue.back());
            m_queue.pop_back();
            if (folder->state != Folder::State::Queued) continue;
            if (folder->dropped) {
                folder->state = Folder::State::Listed;
                continue;
            }
            folder->state = Folder::State::Listing;
            lock.unlock();
            if (m_helper_listing) m_helper_listing(folder->path);
            list(*folder, buffer.get());
            lock.lock();
            listed(*folder);
        }
    }

    // Reads the folder and decides on its entries; runs without the lock.
    void list(Folder& folder, char* buffer) const {
        Listing listing;
        core::UniqueFd fd = open_folder(m_start_fd, m_start_length, folder.path, folder.depth);
        if (!fd) return;
        read_listing(fd.get(), listing, buffer);
        IgnoreStack stack = folder.stack;
        push_level(stack, folder.path, listing, fd.get());
        fd.reset();
        std::string path = folder.path;
        const size_t base = path.size();
        const bool root = base == 1;
        const bool enter = folder.depth + 1 < m_options.max_depth;
        folder.entries.reserve(listing.items.size());
        for (const auto& item : listing.items) {
            std::string_view name = listing.name(item);
            path.resize(base);
            if (!root) path.push_back('/');
            path.append(name);
            EntryType type = item.type;
            bool is_dir = type == EntryType::Dir;
            if (stack.ignored(path, name, is_dir)) continue;
            if (m_options.filter && !m_options.filter(WalkEntry{path, name, folder.depth + 1, type})) continue;
            Folder::Entry entry{static_cast<uint32_t>(folder.names.size()), item.length, type, nullptr};
            folder.names.append(name);
            if (is_dir && enter) entry.folder = std::make_shared<Folder>(path, folder.depth + 1, stack);
            folder.entries.push_back(std::move(entry));
        }
    }

    // Under the lock, once `list` is done: hands the folders found to the
    // helpers, waking only as many as have something to do.
    void listed(Folder& folder) {
        folder.state = Folder::State::Listed;
        if (folder.dropped) return;
        m_ahead += folder.entries.size();
        size_t found = 0;
        for (auto it = folder.entries.rbegin(); it != folder.entries.rend(); ++it)
            if (it->folder) m_queue.push_back(it->folder), ++found;
        for (size_t i = 0; i < found && i < m_idle; ++i) m_work.notify_one();
    }

    // Under the lock: the visitor will not enter `folder`.
    void drop(Folder& folder) {
        folder.dropped = true;
        if (folder.state != Folder::State::Listed) return;
        m_ahead -= folder.entries.size();
        for (auto& entry : folder.entries)
            if (entry.folder) drop(*entry.folder);
    }

    // The listing of `folder` for the visitor, made here unless a helper has
    // it done.
    Folder& take(Folder& folder, std::unique_ptr<Folder>& own) {
        std::unique_lock lock(m_mutex);
        Folder* use = &folder;
        if (folder.state == Folder::State::Queued) {
            folder.state = Folder::State::Listing;
            lock.unlock();
            list(folder, m_buffer.get());
            lock.lock();
            listed(folder);
        } else if (folder.state == Folder::State::Listing) {
            lock.unlock();
            own = std::make_unique<Folder>(folder.path, folder.depth, folder.stack);
            list(*own, m_buffer.get());
            lock.lock();
            if (folder.state == Folder::State::Listing) {
                // The helper's listing will be thrown away when it is done.
                folder.dropped = true;
                listed(*own);
                use = own.get();
            }
        }
        bool was_full = m_ahead >= AHEAD_LIMIT;
        m_ahead -= use->entries.size();
        if (was_full && m_ahead < AHEAD_LIMIT) m_work.notify_all();
        return *use;
    }

    // Visits the entries of `folder` and walks into its folders, in listing
    // order; true when the visitor stopped the walk.
    bool visit_folder(Folder& start) {
        std::unique_ptr<Folder> own;
        Folder& folder = take(start, own);
        std::string path = folder.path;
        const size_t base = path.size();
        const bool root = base == 1;
        for (auto& entry : folder.entries) {
            std::string_view name(folder.names.data() + entry.offset, entry.length);
            path.resize(base);
            if (!root) path.push_back('/');
            path.append(name);
            WalkStep step = m_visit(WalkEntry{path, name, folder.depth + 1, entry.type});
            if (step == WalkStep::Stop) return true;
            if (!entry.folder) continue;
            if (step == WalkStep::SkipDir) {
                std::lock_guard lock(m_mutex);
                drop(*entry.folder);
            } else if (visit_folder(*entry.folder)) {
                return true;
            }
            entry.folder.reset();  // done with: its entries go
        }
        return false;
    }

    const WalkOptions& m_options;
    const std::function<WalkStep(const WalkEntry&)>& m_visit;
    const unsigned m_threads;
    const std::function<void(std::string_view)>& m_helper_listing;
    const int m_start_fd;  // the caller's; every folder is opened below it
    const size_t m_start_length;
    std::unique_ptr<char[]> m_buffer = std::make_unique_for_overwrite<char[]>(LISTING_BUFFER);

    std::mutex m_mutex;
    std::condition_variable m_work;  // helpers: a folder queued, room ahead, or the end
    std::vector<std::shared_ptr<Folder>> m_queue;
    size_t m_ahead = 0;
    size_t m_idle = 0;  // helpers waiting on m_work
    bool m_stopping = false;
    core::HelperGroup m_helpers;  // last: joined before the rest goes
};

// The start made absolute, without a trailing "/"; empty when it cannot be.
std::string absolute_start(std::string_view start_in) {
    std::string start(start_in);
    if (start.empty()) return start;
    if (start[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) return {};
        start = std::string(cwd) + "/" + start;
    }
    while (start.size() > 1 && start.back() == '/') start.pop_back();
    return start;
}

// The start named by its path, links followed, as the walks by path take it.
core::UniqueFd open_start(const std::string& start) {
    if (start.find('\0') != std::string::npos) return {};
    return core::UniqueFd(::open(start.c_str(), O_PATH | O_CLOEXEC));
}

// What the start held open is; nothing when it cannot be told.
std::optional<EntryType> start_type(int start_fd) {
    struct stat st {};
    if (start_fd < 0 || ::fstat(start_fd, &st) != 0) return std::nullopt;
    return type_of_mode(st.st_mode);
}

}  // namespace

bool walk(std::string_view start_in, const WalkOptions& options,
          const std::function<WalkStep(const WalkEntry&)>& visit) {
    std::string start = absolute_start(start_in);
    if (start.empty()) return false;
    core::UniqueFd fd = open_start(start);
    return walk_at(fd.get(), start, options, visit);
}

bool walk_at(int start_fd, std::string_view start_in, const WalkOptions& options,
             const std::function<WalkStep(const WalkEntry&)>& visit) {
    std::string start = absolute_start(start_in);
    auto type = start_type(start_fd);
    if (start.empty() || !type) return false;
    Walker walker(options, visit, std::move(start), start_fd);
    return walker.run(*type);
}

bool walk_parallel(std::string_view start_in, const WalkOptions& options, unsigned threads,
                   const std::function<WalkStep(const WalkEntry&)>& visit,
                   const std::function<void(std::string_view folder)>& helper_listing) {
    std::string start = absolute_start(start_in);
    if (start.empty()) return false;
    core::UniqueFd fd = open_start(start);
    return walk_parallel_at(fd.get(), start, options, threads, visit, helper_listing);
}

bool walk_parallel_at(int start_fd, std::string_view start_in, const WalkOptions& options, unsigned threads,
                      const std::function<WalkStep(const WalkEntry&)>& visit,
                      const std::function<void(std::string_view folder)>& helper_listing) {
    std::string start = absolute_start(start_in);
    auto type = start_type(start_fd);
    if (start.empty() || !type) return false;
    const size_t length = start.size();
    ParallelWalker walker(options, visit, threads, helper_listing, start_fd, length);
    return walker.run(std::move(start), *type);
}

core::Expected<core::UniqueFd> walk_open_entry(int start_fd, std::string_view start, std::string_view path, int flags) {
    while (start.size() > 1 && start.back() == '/') start.remove_suffix(1);
    if (path == start) return core::open_beneath(start_fd, "", flags);
    const size_t at = start == "/" ? 1 : start.size() + 1;
    if (path.size() <= at || !path.starts_with(start) || (start != "/" && path[start.size()] != '/'))
        return core::fail_os(EINVAL);
    return core::open_beneath(start_fd, path.substr(at), flags);
}

bool walk_keeps_entry(const WalkEntry& entry) { return entry.name != ".git" && entry.name != "node_modules"; }

}  // namespace walk
