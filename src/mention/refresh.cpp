#include "mention/refresh.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/dir_stream.h"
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
        report(nf);
        size_t held = 0;
        {
            std::shared_lock lock(state.lock);
            held = state.entries.size() + state.pending_entries.size();
        }
        const size_t budget = held >= WALK_ENTRY_LIMIT ? 0 : WALK_ENTRY_LIMIT - held;
        std::vector<IndexEntry> below;
        mention_walk(root, nf, false, stop, budget, [&](IndexEntry e) { below.push_back(std::move(e)); });
        if (stop.load()) return;
        for (const auto& e : below)
            if (e.kind == 1) report(e.path);
        std::unique_lock lock(state.lock);
        mention_index_merge(state, std::move(below));
    }
}

void mention_rewalk_subtree(const std::string& root, IndexState& state, const std::atomic<bool>& stop,
                            std::string_view folder, const FolderReport& report) {
    std::vector<IndexEntry> walked;
    mention_walk(root, folder, false, stop, WALK_ENTRY_LIMIT, [&](IndexEntry e) { walked.push_back(std::move(e)); });
    if (stop.load()) return;
    for (const auto& e : walked)
        if (e.kind == 1) report(e.path);
    std::unique_lock lock(state.lock);
    auto [start, end] = mention_index_prefix_range(state.entries, folder);
    state.entries.erase(start, end);
    ++state.revision;
    state.dirty = true;
    mention_index_merge(state, std::move(walked));
}

size_t mention_stale_check(const std::string& root, IndexState& state, const std::atomic<bool>& stop) {
    size_t n = 0;
    const FolderReport ignore_report = [](const std::string&) {};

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
        mention_rewalk_subtree(root, state, stop, folder, ignore_report);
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
                mention_rescan_folder(root, state, stop, folder, ignore_report);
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
        mention_rewalk_subtree(root, state, stop, folder, ignore_report);
        ++n;
    }
    return n;
}

}  // namespace mention
