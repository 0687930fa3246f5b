#include "mention/refresh.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <fcntl.h>

#include "core/dir_stream.h"
#include "core/fd.h"
#include "core/file_stat.h"
#include "mention/walk.h"

namespace mention {

namespace {

std::string parent_rel(std::string_view rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

bool is_readable_folder(const std::string& path) { return static_cast<bool>(core::DirStream::open(path.c_str())); }

bool is_folder_of_index(const IndexState& state, std::string_view folder) {
    std::shared_lock lock(state.lock);
    return mention_index_is_folder(state.entries, folder);
}

// A new folder is reported, then its time read again: a change made between
// the listing that found it and its watch moved that time, and no watch
// tells of it.
void report_folder(const std::string& root, const FolderReport& report, std::string_view folder, uint32_t& mtime) {
    report(std::string(folder));
    auto st = core::file_stat(mention_join(root, folder), core::FollowLinks::No);
    if (st && st->kind == core::FileKind::Directory) mtime = mention_mtime_secs(st->modified);
}

std::vector<std::string> sorted_unique(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

}  // namespace

std::string mention_join(const std::string& root, std::string_view rel) {
    if (rel.empty()) return root;
    std::string out = root;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(rel);
    return out;
}

void mention_rescan_folder(const std::string& root, IndexState& state, const std::atomic<bool>& stop,
                           std::string_view folder, const FolderReport& report) {
    const std::string full = mention_join(root, folder);
    uint32_t folder_mtime = 0;
    if (!folder.empty()) {
        auto st = core::file_stat(full);
        if (!st || st->kind != core::FileKind::Directory) {
            std::unique_lock lock(state.lock);
            mention_index_remove_subtree(state, folder);
            return;
        }
        folder_mtime = mention_mtime_secs(st->modified);
    } else if (!is_readable_folder(full)) {
        return;
    }

    std::vector<IndexEntry> walked;
    mention_walk(root, folder, true, stop, WALK_ENTRY_LIMIT, [&](IndexEntry e) { walked.push_back(std::move(e)); });
    if (stop.load()) return;

    std::vector<std::string> new_folders;
    {
        std::unique_lock lock(state.lock);
        std::unordered_map<std::string_view, const IndexEntry*> by_path;
        for (const auto& e : walked) by_path.emplace(e.path, &e);

        struct Change {
            std::string path;
            bool remove_folder = false, remove_file = false;
            uint32_t mtime = 0;
        };
        std::vector<Change> changes;
        for (size_t i : mention_index_children(state.entries, folder)) {
            const EntryView child = state.entries[i];
            auto it = by_path.find(child.path);
            if (it == by_path.end() || it->second->kind != child.kind)
                changes.push_back({std::string(child.path), child.kind == 1, child.kind != 1, 0});
            else if (child.kind != 1 && it->second->mtime != child.mtime)
                changes.push_back({std::string(child.path), false, false, it->second->mtime});
        }
        for (const auto& c : changes) {
            if (c.remove_folder)
                mention_index_remove_subtree(state, c.path);
            else if (c.remove_file)
                mention_index_remove_one(state, c.path);
            else
                mention_index_set_mtime(state, c.path, c.mtime);
        }
        std::vector<IndexEntry> fresh;
        for (const auto& e : walked) {
            if (mention_index_contains(state.entries, e.path)) continue;
            if (e.kind == 1) new_folders.push_back(e.path);
            fresh.push_back(e);
        }
        mention_index_merge(state, std::move(fresh));
        if (!folder.empty()) mention_index_set_mtime(state, folder, folder_mtime);
    }

    for (const auto& nf : new_folders) {
        uint32_t nf_mtime = 0;
        {
            std::shared_lock lock(state.lock);
            size_t i = mention_index_find(state.entries, nf);
            if (i < state.entries.size()) nf_mtime = state.entries[i].mtime;
        }
        report_folder(root, report, nf, nf_mtime);
        size_t held = 0;
        {
            std::shared_lock lock(state.lock);
            held = state.entries.size() + state.pending_entries.size();
        }
        const size_t budget = held >= WALK_ENTRY_LIMIT ? 0 : WALK_ENTRY_LIMIT - held;
        std::vector<IndexEntry> below;
        // A folder still being filled (a copy in progress) keeps reporting
        // what the walk missed only when it is watched before it is read.
        mention_walk(root, nf, false, stop, budget, [&](IndexEntry e) {
            if (e.is_dir()) report_folder(root, report, e.path, e.mtime);
            below.push_back(std::move(e));
        });
        if (stop.load()) return;
        std::unique_lock lock(state.lock);
        mention_index_merge(state, std::move(below));
        mention_index_set_mtime(state, nf, nf_mtime);
    }
}

void mention_rewalk_subtree(const std::string& root, IndexState& state, const std::atomic<bool>& stop,
                            std::string_view folder, const FolderReport& report) {
    std::vector<IndexEntry> walked;
    mention_walk(root, folder, false, stop, WALK_ENTRY_LIMIT, [&](IndexEntry e) {
        if (e.is_dir()) report_folder(root, report, e.path, e.mtime);
        walked.push_back(std::move(e));
    });
    if (stop.load()) return;
    std::unique_lock lock(state.lock);
    auto [start, end] = mention_index_prefix_range(state.entries, folder);
    state.entries.erase(start, end);
    ++state.revision;
    state.dirty = true;
    mention_index_merge(state, std::move(walked));
}

size_t mention_stale_check(const std::string& root, IndexState& state, const std::atomic<bool>& stop,
                           const FolderReport& report) {
    size_t n = 0;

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
        auto st = core::file_stat(mention_join(root, path), core::FollowLinks::No);
        if (!st || mention_mtime_secs(st->modified) != mtime) changed.push_back(parent_rel(path));
    }
    for (const auto& folder : sorted_unique(std::move(changed))) {
        if (stop.load()) break;
        if (!folder.empty() && !is_folder_of_index(state, folder)) continue;
        mention_rewalk_subtree(root, state, stop, folder, report);
        ++n;
    }

    // 4: the ignore files known now, to spot new ones after the rescans.
    std::set<std::string> known;
    for (auto& [path, mtime] : ignore_files()) known.insert(std::move(path));

    // 5-6: folders whose time changed, and the root on every pass.
    std::vector<std::pair<std::string, uint32_t>> folders;
    {
        std::shared_lock lock(state.lock);
        folders.emplace_back(std::string(), 0);
        for (const auto& e : state.entries)
            if (e.kind == 1) folders.emplace_back(e.path, e.mtime);
    }
    for (const auto& [folder, mtime] : folders) {
        if (stop.load()) break;
        if (!folder.empty() && !is_folder_of_index(state, folder)) continue;
        auto st = core::file_stat(mention_join(root, folder));
        if (st && st->kind == core::FileKind::Directory) {
            if (folder.empty() || mention_mtime_secs(st->modified) != mtime) {
                mention_rescan_folder(root, state, stop, folder, report);
                ++n;
            }
        } else if (!folder.empty()) {
            std::unique_lock lock(state.lock);
            mention_index_remove_subtree(state, folder);
        }
    }

    // 7: ignore files that appeared.
    std::vector<std::string> added;
    for (const auto& [path, mtime] : ignore_files())
        if (!known.count(path)) added.push_back(parent_rel(path));
    for (const auto& folder : sorted_unique(std::move(added))) {
        mention_rewalk_subtree(root, state, stop, folder, report);
        ++n;
    }
    return n;
}

size_t mention_check_file_times(const std::string& root, IndexState& state, const std::atomic<bool>& stop,
                                const FolderReport& report) {
    // In slices, so that the lock is never held while the disk is read.
    constexpr size_t SLICE = 4096;
    size_t n = 0;
    std::vector<std::string> gone_from;
    std::string after;  // the last path of the previous slice
    std::string dir_path;
    core::UniqueFd dir;
    for (bool first = true; !stop.load(); first = false) {
        std::vector<std::pair<std::string, uint32_t>> files;
        {
            std::shared_lock lock(state.lock);
            const auto& e = state.entries;
            size_t i = first ? 0 : mention_index_find(e, after);
            if (!first && i < e.size() && e[i].path == after) ++i;
            if (i >= e.size()) break;
            size_t end = std::min(e.size(), i + SLICE);
            after = std::string(e[end - 1].path);
            for (; i < end; ++i)
                if (e[i].kind != 1) files.emplace_back(e[i].path, e[i].mtime);
        }
        std::vector<std::pair<std::string, uint32_t>> changed;
        for (auto& [path, mtime] : files) {
            // Each folder is looked up once for the run of its files.
            const size_t slash = path.rfind('/');
            const std::string_view parent = slash == std::string::npos ? std::string_view()
                                                                       : std::string_view(path).substr(0, slash);
            if (!dir || parent != dir_path) {
                dir_path.assign(parent);
                dir = core::UniqueFd(::open(mention_join(root, dir_path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            }
            auto st = dir ? core::file_stat_at(dir.get(), path.substr(slash + 1), core::FollowLinks::No) : std::nullopt;
            if (!st)
                gone_from.push_back(parent_rel(path));
            else if (uint32_t now = mention_mtime_secs(st->modified); now != mtime)
                changed.emplace_back(std::move(path), now);
        }
        if (changed.empty()) continue;
        std::unique_lock lock(state.lock);
        for (const auto& [path, mtime] : changed) mention_index_set_mtime(state, path, mtime);
        n += changed.size();
    }
    for (const auto& folder : sorted_unique(std::move(gone_from))) {
        if (stop.load()) break;
        if (!folder.empty() && !is_folder_of_index(state, folder)) continue;
        mention_rescan_folder(root, state, stop, folder, report);
        ++n;
    }
    return n;
}

}  // namespace mention
