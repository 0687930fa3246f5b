/*
 * Walks a folder tree depth first, calling the visitor on the start path and then on each entry
 * that is not ignored or filtered out. Each folder's names are read whole into a Listing before
 * any is visited, so its ignore files are on the IgnoreStack before its entries are judged. One
 * Walker holds one path string grown and cut back per level, one Listing per depth and one read
 * buffer. A Stop from the visitor ends the whole walk.
 */
#include "tools/walk.h"

#include <deque>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/file_stat.h"

namespace tools {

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
// folder's ignore files are known first. The folder itself stays open while
// its entries are visited (down to OPEN_DEPTH), so that a visitor can read
// an entry's metadata relative to it.
struct Listing {
    struct Item {
        uint32_t offset;
        uint32_t length;
        unsigned char d_type;
    };
    std::string names;
    std::vector<Item> items;
    std::string_view name(const Item& item) const { return {names.data() + item.offset, item.length}; }
};

class Walker {
public:
    Walker(const WalkOptions& options, const std::function<WalkStep(const WalkEntry&)>& visit, std::string start)
        : m_options(options), m_visit(visit), m_stack(start, options.global_excludes), m_path(std::move(start)) {}

    // The start gets depth 0 and its last component as name, or "/" itself. Returns true when the
    // visitor stopped the walk.
    bool run(EntryType type) {
        size_t slash = m_path.rfind('/');
        std::string_view name = m_path.size() > 1 ? std::string_view(m_path).substr(slash + 1) : m_path;
        WalkStep step = m_visit(WalkEntry{m_path, name, 0, type});
        if (step == WalkStep::Stop) return true;
        if (type == EntryType::Dir && step != WalkStep::SkipDir && m_options.max_depth > 0) walk_dir(0);
        return m_stopped;
    }

private:
    // The folder's descriptor when it is kept open, else -1; false when it
    // cannot be read.
    bool read_listing(Listing& listing, bool follow, bool keep_open, int& kept) {
        listing.names.clear();
        listing.items.clear();
        kept = -1;
        // Only the start folder is opened through a symbolic link. Below it, O_NOFOLLOW makes a
        // link fail to open, so the walk does not leave the tree through one.
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
        core::UniqueFd fd(::open(m_path.c_str(), flags));
        if (!fd) return false;
        for (;;) {
            ssize_t n = ::getdents64(fd.get(), m_buffer.get(), LISTING_BUFFER);
            // Zero marks the end of the folder; an error also ends the listing, keeping the names
            // read so far.
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                auto* d = reinterpret_cast<struct dirent64*>(m_buffer.get() + off);
                off += d->d_reclen;
                std::string_view name(d->d_name);
                if (name == "." || name == "..") continue;
                listing.items.push_back({static_cast<uint32_t>(listing.names.size()),
                                         static_cast<uint32_t>(name.size()), d->d_type});
                listing.names.append(name);
            }
        }
        // Kept open: the walk closes it once the folder's entries are done.
        if (keep_open) kept = fd.release();
        return true;
    }

    EntryType type_of(unsigned char d_type) const {
        switch (d_type) {
        case DT_REG: return EntryType::File;
        case DT_DIR: return EntryType::Dir;
        case DT_LNK: return EntryType::Symlink;
        case DT_UNKNOWN: {
            // For file systems that leave d_type unknown. m_path already names the entry here, and
            // it is stat'ed without following links.
            auto st = core::file_stat(m_path, core::FollowLinks::No);
            if (!st) return EntryType::Other;
            return type_of_mode(st->mode);
        }
        default: return EntryType::Other;
        }
    }

    void walk_dir(size_t depth) {
        // Each Listing is reused by every folder at its depth. Deque growth leaves existing
        // elements in place, so `listing` stays valid while deeper calls add slots.
        if (m_listings.size() <= depth) m_listings.emplace_back();
        Listing& listing = m_listings[depth];
        int dir_fd = -1;
        if (!read_listing(listing, depth == 0, depth < OPEN_DEPTH, dir_fd)) return;

        // Checking every name first lets an ignore file listed after the entries it covers still
        // apply to them.
        bool has_ignore = false, has_gitignore = false, has_git = false;
        for (const auto& item : listing.items) {
            std::string_view name = listing.name(item);
            if (name == ".ignore") has_ignore = true;
            else if (name == ".gitignore") has_gitignore = true;
            else if (name == ".git") has_git = true;
        }
        m_stack.push(m_path, has_ignore, has_gitignore, has_git);

        const size_t base = m_path.size();
        const bool root = base == 1;
        for (const auto& item : listing.items) {
            std::string_view name = listing.name(item);
            m_path.resize(base);
            if (!root) m_path.push_back('/');
            m_path.append(name);
            EntryType type = type_of(item.d_type);
            bool is_dir = type == EntryType::Dir;
            // Ignore rules come before the filter and the visitor, so an ignored folder is neither
            // reported nor entered.
            if (m_stack.ignored(m_path, name, is_dir)) continue;
            WalkEntry entry{m_path, name, depth + 1, type, dir_fd};
            if (m_options.filter && !m_options.filter(entry)) continue;
            WalkStep step = m_visit(entry);
            if (step == WalkStep::Stop) {
                m_stopped = true;
                break;
            }
            // Example: max_depth 2 visits entries at depths 1 and 2 but enters only the folders at
            // depth 1.
            if (is_dir && step != WalkStep::SkipDir && depth + 1 < m_options.max_depth) {
                walk_dir(depth + 1);
                if (m_stopped) break;
            }
        }
        // Reached after a Stop too, so the path and the stack stay balanced for the callers. A
        // failed read returned before the push.
        m_path.resize(base);
        m_stack.pop();
        if (dir_fd >= 0) ::close(dir_fd);
    }

    const WalkOptions& m_options;
    const std::function<WalkStep(const WalkEntry&)>& m_visit;
    IgnoreStack m_stack;
    std::string m_path;
    std::deque<Listing> m_listings;  // one per depth; a deque keeps the upper ones in place
    std::unique_ptr<char[]> m_buffer = std::make_unique<char[]>(LISTING_BUFFER);
    bool m_stopped = false;
};

}  // namespace

bool walk(std::string_view start_in, const WalkOptions& options,
          const std::function<WalkStep(const WalkEntry&)>& visit) {
    std::string start(start_in);
    if (start.empty()) return false;
    // A relative start is made absolute, so every reported path is absolute.
    if (start[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) return false;
        start = std::string(cwd) + "/" + start;
    }
    while (start.size() > 1 && start.back() == '/') start.pop_back();
    auto st = core::file_stat(start);
    if (!st) return false;
    Walker walker(options, visit, std::move(start));
    return walker.run(type_of_mode(st->mode));
}

// As a WalkOptions filter, it drops .git and node_modules at any depth below the start, and a
// filtered folder is not entered either.
bool walk_skip_dir(const WalkEntry& entry) { return entry.name != ".git" && entry.name != "node_modules"; }

}  // namespace tools
