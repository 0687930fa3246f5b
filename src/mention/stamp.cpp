/*
 * Reads one entry's metadata with fstatat, stat or lstat and converts it to an EntryStat, and
 * keeps folder stamps in a map keyed by the FNV-1a hash of the folder path; set, find and erase
 * all hash the path the same way, so they agree on which slot a folder owns.
 */
#include "mention/stamp.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "mention/index_file.h"

namespace mention {

namespace {

EntryStat from(const struct stat& st) {
    EntryStat out;
    out.is_folder = S_ISDIR(st.st_mode);
    out.modified = st.st_mtim;
    out.stamp.dev = static_cast<uint64_t>(st.st_dev);
    out.stamp.ino = static_cast<uint64_t>(st.st_ino);
    // The seconds are widened to 64 bits before the multiply: a time of 2 s plus 5 ns gives
    // 2,000,000,005.
    out.stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return out;
}

}  // namespace

std::optional<EntryStat> mention_entry_stat_at(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return from(st);
}

std::optional<EntryStat> mention_entry_stat(const std::string& path, bool follow_links) {
    // Paths here are the workspace root joined with index paths: no NUL.
    struct stat st {};
    if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
    return from(st);
}

void FolderStamps::set(std::string_view folder, const FolderStamp& stamp) { m_stamps[mention_fnv1a64(folder)] = stamp; }

std::optional<FolderStamp> FolderStamps::find(std::string_view folder) const {
    auto it = m_stamps.find(mention_fnv1a64(folder));
    if (it == m_stamps.end()) return std::nullopt;
    return it->second;
}

void FolderStamps::erase(std::string_view folder) { m_stamps.erase(mention_fnv1a64(folder)); }

}  // namespace mention
