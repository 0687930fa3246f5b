#include "mention/refresh.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/dir_stream.h"
#include "mention/walk.h"

namespace mention {

namespace {

using StampedFolders = std::vector<std::pair<std::string, FolderStamp>>;

std::string parent_rel(std::string_view rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

bool is_readable_folder(const std::string& path) { return static_cast<bool>(core::DirStream::open(path.c_str())); }

bool is_folder_of_index(const IndexState& state, std::string_view folder) {
    std::shared_lock lock(state.lock);
    return mention_index_is_folder(state.entries, folder);
}

// The stamps of the folders below `folder` in the index (and its own when
// `own`) are forgotten; the caller holds the write lock.
void forget_stamps(const Refresh& r, std::string_view folder, bool own) {
    auto [start, end] = mention_index_prefix_range(r.state.entries, folder);
    for (size_t i = start; i < end; ++i)
        if (r.state.entries[i].kind == 1) r.stamps.erase(r.state.entries.path(i));
    if (own) r.stamps.erase(folder);
}

// mention_index_remove_subtree, stamps included; the caller holds the write lock.
void remove_subtree(const Refresh& r, std::string_view path) {
    forget_stamps(r, path, true);
    mention_index_remove_subtree(r.state, path);
}

// A new folder is watched, then its time and stamp read again: a change
// made between the listing that found it and its watch moved that time,
// and no watch tells of it.
void watch_then_stamp(const Refresh& r, std::string_view folder, uint32_t& mtime, FolderStamp& stamp) {
    if (r.watch) r.watch(std::string(folder));
    auto st = mention_entry_stat(mention_join(r.root, folder), false);
    if (!st || !st->is_folder) return;
    mtime = mention_mtime_secs(st->modified);
    stamp = st->stamp;
}

// A walk at full depth whose folders are watched before they are read.
struct DeepWalk {
    std::vector<IndexEntry> entries;
    StampedFolders folders;
    bool truncated = false;
};

DeepWalk walk_deep(const Refresh& r, std::string_view folder, size_t limit) {
    DeepWalk out;
    out.truncated = mention_walk_stamped(r.root, folder, false, r.stop, limit, [&](IndexEntry e, const FolderStamp& s) {
        if (e.is_dir()) {
            FolderStamp stamp = s;
            watch_then_stamp(r, e.path, e.mtime, stamp);
            out.folders.emplace_back(e.path, stamp);
        }
        out.entries.push_back(std::move(e));
    });
    return out;
}

void keep_stamps(const Refresh& r, const StampedFolders& folders) {
    for (const auto& [path, stamp] : folders) r.stamps.set(path, stamp);
}

std::vector<std::string> sorted_unique(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

struct Walked {
    IndexEntry entry;
    FolderStamp stamp;
};

// A folder that is new to the index, or that took the place of one, walked
// in depth on the budget the index leaves.
void walk_new_folder(const Refresh& r, Walked folder) {
    const std::string& path = folder.entry.path;
    watch_then_stamp(r, path, folder.entry.mtime, folder.stamp);
    size_t held = 0;
    {
        std::shared_lock lock(r.state.lock);
        held = r.state.entries.size() + r.state.pending_entries.size();
    }
    // A folder still being filled (a copy in progress) keeps reporting what
    // the walk missed only when it is watched before it is read.
    DeepWalk below = walk_deep(r, path, held >= WALK_ENTRY_LIMIT ? 0 : WALK_ENTRY_LIMIT - held);
    if (r.stop.load()) return;
    {
        std::unique_lock lock(r.state.lock);
        mention_index_merge(r.state, std::move(below.entries));
        mention_index_set_mtime(r.state, path, folder.entry.mtime);
    }
    r.stamps.set(path, folder.stamp);
    keep_stamps(r, below.folders);
}

// The children of `folder` in the index against those walked; returns the
// folders to walk in depth. The caller holds the write lock.
std::vector<Walked> reconcile_children(const Refresh& r, std::string_view folder, const std::vector<Walked>& walked) {
    std::unordered_map<std::string_view, const Walked*> by_path;
    for (const auto& w : walked) by_path.emplace(w.entry.path, &w);
    struct Change {
        std::string path;
        bool remove_folder = false, remove_file = false;
        uint32_t mtime = 0;
    };
    std::vector<Change> changes;
    for (size_t i : mention_index_children(r.state.entries, folder)) {
        const EntryView child = r.state.entries[i];
        auto it = by_path.find(child.path);
        if (it == by_path.end() || it->second->entry.kind != child.kind) {
            changes.push_back({std::string(child.path), child.kind == 1, child.kind != 1, 0});
        } else if (child.kind == 1) {
            // Another folder by that name: everything below is listed anew.
            auto known = r.stamps.find(child.path);
            if (known && !known->same_folder(it->second->stamp)) changes.push_back({std::string(child.path), true});
        } else if (it->second->entry.mtime != child.mtime) {
            changes.push_back({std::string(child.path), false, false, it->second->entry.mtime});
        }
    }
    for (const auto& c : changes) {
        if (c.remove_folder)
            remove_subtree(r, c.path);
        else if (c.remove_file)
            mention_index_remove_one(r.state, c.path);
        else
            mention_index_set_mtime(r.state, c.path, c.mtime);
    }
    std::vector<Walked> deeper;
    std::vector<IndexEntry> fresh;
    for (const auto& w : walked) {
        if (mention_index_contains(r.state.entries, w.entry.path)) continue;
        if (w.entry.kind == 1) deeper.push_back(w);
        fresh.push_back(w.entry);
    }
    mention_index_merge(r.state, std::move(fresh));
    return deeper;
}

}  // namespace

std::string mention_join(const std::string& root, std::string_view rel) {
    if (rel.empty()) return root;
    std::string out = root;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(rel);
    return out;
}

void mention_rescan_folder(const Refresh& r, std::string_view folder) {
    const std::string full = mention_join(r.root, folder);
    // Its stamp before its listing: a change made while it is read shows
    // as another time at the next look.
    auto own = mention_entry_stat(full, true);
    if (folder.empty()) {
        if (!own || !own->is_folder || !is_readable_folder(full)) return;
    } else if (!own || !own->is_folder) {
        std::unique_lock lock(r.state.lock);
        remove_subtree(r, folder);
        return;
    }

    std::vector<Walked> walked;
    mention_walk_stamped(r.root, folder, true, r.stop, WALK_ENTRY_LIMIT, [&](IndexEntry e, const FolderStamp& s) {
        walked.push_back({std::move(e), s});
    });
    if (r.stop.load()) return;

    std::vector<Walked> deeper;
    {
        std::unique_lock lock(r.state.lock);
        deeper = reconcile_children(r, folder, walked);
        if (!folder.empty()) mention_index_set_mtime(r.state, folder, mention_mtime_secs(own->modified));
    }
    r.stamps.set(folder, own->stamp);
    for (auto& nf : deeper) {
        walk_new_folder(r, std::move(nf));
        if (r.stop.load()) return;
    }
}

void mention_rewalk_subtree(const Refresh& r, std::string_view folder) {
    auto own = mention_entry_stat(mention_join(r.root, folder), true);
    DeepWalk walked = walk_deep(r, folder, WALK_ENTRY_LIMIT);
    if (r.stop.load()) return;
    const bool is_folder = own && own->is_folder;
    {
        std::unique_lock lock(r.state.lock);
        forget_stamps(r, folder, false);
        auto [start, end] = mention_index_prefix_range(r.state.entries, folder);
        r.state.entries.erase(start, end);
        ++r.state.revision;
        r.state.dirty = true;
        mention_index_merge(r.state, std::move(walked.entries));
        // Listed anew, so its time is the one read before the walk.
        if (!folder.empty() && is_folder) mention_index_set_mtime(r.state, folder, mention_mtime_secs(own->modified));
    }
    if (is_folder) r.stamps.set(folder, own->stamp);
    keep_stamps(r, walked.folders);
}

size_t mention_stale_check(const Refresh& r) {
    size_t n = 0;
    IndexState& state = r.state;

    auto ignore_files = [&] {
        std::vector<std::pair<std::string, uint32_t>> out;
        std::shared_lock lock(state.lock);
        for (const auto& e : state.entries)
            if (mention_is_ignore_file(mention_entry_name(e))) out.emplace_back(e.path, e.mtime);
        return out;
    };

    // 1-3: ignore files whose time changed, or that vanished.
    std::vector<std::string> changed;
    for (const auto& [path, mtime] : ignore_files()) {
        auto st = mention_entry_stat(mention_join(r.root, path), false);
        if (!st || mention_mtime_secs(st->modified) != mtime) changed.push_back(parent_rel(path));
    }
    for (const auto& folder : sorted_unique(std::move(changed))) {
        if (r.stop.load()) break;
        if (!folder.empty() && !is_folder_of_index(state, folder)) continue;
        mention_rewalk_subtree(r, folder);
        ++n;
    }

    // 4: the ignore files known now, to spot new ones after the rescans.
    std::set<std::string> known;
    for (auto& [path, mtime] : ignore_files()) known.insert(std::move(path));

    // 5-6: folders whose stamp changed, and the root on every pass.
    std::vector<std::pair<std::string, uint32_t>> folders;
    {
        std::shared_lock lock(state.lock);
        folders.emplace_back(std::string(), 0);
        for (const auto& e : state.entries)
            if (e.kind == 1) folders.emplace_back(e.path, e.mtime);
    }
    for (const auto& [folder, mtime] : folders) {
        if (r.stop.load()) break;
        if (!folder.empty() && !is_folder_of_index(state, folder)) continue;
        auto st = mention_entry_stat(mention_join(r.root, folder), true);
        if (st && st->is_folder) {
            auto stamp = folder.empty() ? std::nullopt : r.stamps.find(folder);
            if (stamp && !stamp->same_folder(st->stamp)) {
                // Another folder by that name: watched, then walked anew.
                if (r.watch) r.watch(folder);
                mention_rewalk_subtree(r, folder);
                ++n;
            } else if (folder.empty() ||
                       (stamp ? stamp->mtime_ns != st->stamp.mtime_ns : mention_mtime_secs(st->modified) != mtime)) {
                mention_rescan_folder(r, folder);
                ++n;
            }
        } else if (!folder.empty()) {
            std::unique_lock lock(state.lock);
            remove_subtree(r, folder);
        }
    }

    // 7: ignore files that appeared.
    std::vector<std::string> added;
    for (const auto& [path, mtime] : ignore_files())
        if (!known.count(path)) added.push_back(parent_rel(path));
    for (const auto& folder : sorted_unique(std::move(added))) {
        mention_rewalk_subtree(r, folder);
        ++n;
    }
    return n;
}

std::optional<bool> mention_rewalk_all(const Refresh& r) {
    auto own = mention_entry_stat(r.root, true);
    DeepWalk walked = walk_deep(r, "", WALK_ENTRY_LIMIT);
    if (r.stop.load()) return std::nullopt;
    std::sort(walked.entries.begin(), walked.entries.end(),
              [](const IndexEntry& a, const IndexEntry& b) { return a.path < b.path; });
    // Built aside: searches read the index as it was until the swap.
    EntryList entries(walked.entries);
    walked.entries = {};
    {
        std::unique_lock lock(r.state.lock);
        std::swap(r.state.entries, entries);
        r.state.truncated = walked.truncated;
        ++r.state.revision;
        r.state.dirty = true;
    }
    r.stamps.clear();
    if (own && own->is_folder) r.stamps.set("", own->stamp);
    keep_stamps(r, walked.folders);
    return walked.truncated;
}

}  // namespace mention
