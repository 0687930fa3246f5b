#pragma once
// What tells one folder from another at the same path, and whether its list
// of entries changed: its device and inode, and its modification time to
// the nanosecond. The index worker keeps the stamp of each folder of the
// index as it was just before the folder was last listed; a folder whose
// stamp on the disk differs was replaced (another inode) or changed since
// (another time), whatever whole seconds say.
//
// THREAD-SAFETY: FolderStamps has one owner (the index worker). The stat
// functions keep no state, block on the file system, and run on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <time.h>

namespace mention {

struct FolderStamp {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t mtime_ns = 0;

    bool same_folder(const FolderStamp& other) const { return dev == other.dev && ino == other.ino; }
    bool operator==(const FolderStamp&) const = default;
};

// One entry's own metadata.
struct EntryStat {
    bool is_folder = false;
    timespec modified{};
    FolderStamp stamp;
};

// Of `name` in the open folder `dir_fd`, links not followed; none when it
// cannot be read. core::file_stat tells no inode, hence a stat of its own.
std::optional<EntryStat> mention_entry_stat_at(int dir_fd, const std::string& name);
// Of a path, links followed or not.
std::optional<EntryStat> mention_entry_stat(const std::string& path, bool follow_links);

// The stamps of an index's folders by path ("" is the root). Kept by the
// hash of the path, not the path: a few dozen bytes a folder. Two paths of
// one hash share a stamp, which at worst makes a folder look replaced and
// walked again.
class FolderStamps {
public:
    void set(std::string_view folder, const FolderStamp& stamp);
    // None when the folder was never listed.
    std::optional<FolderStamp> find(std::string_view folder) const;
    void erase(std::string_view folder);
    void clear() { m_stamps.clear(); }
    size_t size() const { return m_stamps.size(); }

private:
    std::unordered_map<uint64_t, FolderStamp> m_stamps;
};

}  // namespace mention
