#pragma once
// The in-memory index of one open workspace: every admitted path below the
// root, relative to it, sorted by bytes, plus the recently picked paths.
//
// THREAD-SAFETY: IndexState is shared by the registry, its worker and the
// commands reading it; `lock` guards every other field. The operations below
// never lock: the caller holds `lock` (shared for queries, exclusive for
// changes). The free functions on entry lists are pure.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mention {

inline constexpr size_t MAX_PICKED = 50;
inline constexpr uint32_t MTIME_MAX = 4294967295u;
// The most entries an index holds: the full walk stops there, merges add no
// new path beyond it, and the index file holds no more.
inline constexpr size_t INDEX_ENTRY_LIMIT = 300000;
// The longest relative path the walk admits and the index file may hold.
inline constexpr size_t INDEX_PATH_LIMIT = 1024;

// One indexed path.
struct IndexEntry {
    std::string path;        // relative, "/" separators, never empty
    uint32_t mtime = 0;      // whole seconds since the epoch, 0 unknown
    uint16_t name_start = 0; // byte offset of the last component
    uint8_t depth = 0;       // components, saturating at 255
    uint8_t kind = 0;        // 1 folder, 0 anything else

    bool is_dir() const { return kind == 1; }
    bool operator==(const IndexEntry&) const = default;
};

struct IndexState {
    mutable std::shared_mutex lock;

    std::vector<IndexEntry> entries;          // strictly ascending by path bytes
    std::vector<IndexEntry> pending_entries;  // found by a running full walk, unsorted
    std::vector<std::string> picked;          // most recent first, unique, at most 50
    uint64_t revision = 0;
    bool truncated = false;
    bool indexing = false;
    bool dirty = false;

    // What the page is told the index holds.
    uint64_t count() const { return entries.size() + pending_entries.size(); }
};

IndexEntry mention_entry_new(std::string path, uint32_t mtime, bool is_folder);
// A modification time that may be missing: before the epoch 0, capped.
uint32_t mention_mtime_secs(std::optional<timespec> time);
// `path` with `root` removed component by component ("" for the root
// itself); none when it does not lie below root or is not valid UTF-8.
std::optional<std::string> mention_rel_path(std::string_view root, std::string_view path);
std::string_view mention_entry_name(const IndexEntry& entry);
// A path the index may hold: relative, non-empty, at most 1024 bytes, no
// empty, "." or ".." component, no NUL ("a//b", "a/", "./x" and "/x" are not).
bool mention_is_clean_rel_path(std::string_view path);

// Position of `path`, or where it would be inserted.
size_t mention_index_find(std::span<const IndexEntry> entries, std::string_view path);
bool mention_index_contains(std::span<const IndexEntry> entries, std::string_view path);
// True for "" (the root) and for folder entries.
bool mention_index_is_folder(std::span<const IndexEntry> entries, std::string_view path);
// [start, end) of the entries below `folder` ("" = everything); the folder's
// own entry is never inside.
std::pair<size_t, size_t> mention_index_prefix_range(std::span<const IndexEntry> entries,
                                                     std::string_view folder);
// Positions of the direct children of `folder`, in index order.
std::vector<size_t> mention_index_children(std::span<const IndexEntry> entries, std::string_view folder);
// Number of components of a folder path: 0 for the root.
size_t mention_component_count(std::string_view folder);

// Changes; each one that changes anything adds 1 to revision and sets dirty.
void mention_index_set_mtime(IndexState& state, std::string_view path, uint32_t mtime);
void mention_index_remove_one(IndexState& state, std::string_view path);
void mention_index_remove_subtree(IndexState& state, std::string_view path);
// The list's entries replace equal paths; among equal paths in the list the
// first wins. New paths are added, in list order, only while the index holds
// fewer than INDEX_ENTRY_LIMIT entries; when any is left out `truncated` is
// set. An empty list changes nothing.
void mention_index_merge(IndexState& state, std::vector<IndexEntry> list);
void mention_index_append_pending(IndexState& state, std::vector<IndexEntry>& batch);
// After loading a file: sorted stably, the first of each repeated path kept.
void mention_index_fix_order(std::vector<IndexEntry>& entries);
// Records a pick at the front (once), keeping at most 50.
void mention_index_pick(IndexState& state, const std::string& rel);
// The picked list after loading a file: picks recorded while it loaded stay
// in front of the stored ones; at most 50, no repeats.
std::vector<std::string> mention_merge_picked(std::vector<std::string> recent, const std::vector<std::string>& stored);

}  // namespace mention
