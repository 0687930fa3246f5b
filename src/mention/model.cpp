#include "mention/model.h"

#include <algorithm>
#include <unordered_set>

#include "core/text.h"

namespace mention {

namespace {

bool path_less(const IndexEntry& e, std::string_view path) { return std::string_view(e.path) < path; }

void changed(IndexState& state) {
    ++state.revision;
    state.dirty = true;
}

// Next component of a path, skipping empty and "." steps; false at the end.
bool next_component(std::string_view path, size_t& pos, std::string_view& out) {
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        out = part;
        return true;
    }
    return false;
}

// Keeps the first of each run of equal paths in a stably sorted list.
void keep_first_of_equal(std::vector<IndexEntry>& list) {
    auto last = std::unique(list.begin(), list.end(),
                            [](const IndexEntry& a, const IndexEntry& b) { return a.path == b.path; });
    list.erase(last, list.end());
}

void sort_by_path(std::vector<IndexEntry>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const IndexEntry& a, const IndexEntry& b) { return a.path < b.path; });
}

}  // namespace

IndexEntry mention_entry_new(std::string path, uint32_t mtime, bool is_folder) {
    IndexEntry e;
    size_t slash = path.rfind('/');
    e.name_start = slash == std::string::npos ? 0 : static_cast<uint16_t>(std::min<size_t>(slash + 1, 0xFFFF));
    size_t slashes = static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
    e.depth = static_cast<uint8_t>(std::min<size_t>(slashes + 1, 255));
    e.kind = is_folder ? 1 : 0;
    e.mtime = mtime;
    e.path = std::move(path);
    return e;
}

uint32_t mention_mtime_secs(std::optional<timespec> time) {
    if (!time || time->tv_sec < 0) return 0;
    if (static_cast<uint64_t>(time->tv_sec) > MTIME_MAX) return MTIME_MAX;
    return static_cast<uint32_t>(time->tv_sec);
}

std::optional<std::string> mention_rel_path(std::string_view root, std::string_view path) {
    if (root.empty() || path.empty()) return std::nullopt;
    if ((root.front() == '/') != (path.front() == '/')) return std::nullopt;
    size_t rpos = 0, ppos = 0;
    std::string_view rc, pc;
    while (next_component(root, rpos, rc)) {
        if (!next_component(path, ppos, pc) || pc != rc) return std::nullopt;
    }
    std::string rest;
    rest.reserve(path.size() - std::min(ppos, path.size()));
    while (next_component(path, ppos, pc)) {
        if (!rest.empty()) rest.push_back('/');
        rest.append(pc);
    }
    if (!core::is_valid_utf8(rest)) return std::nullopt;
    return rest;
}

std::string_view mention_entry_name(const IndexEntry& entry) {
    return std::string_view(entry.path).substr(std::min<size_t>(entry.name_start, entry.path.size()));
}

bool mention_is_clean_rel_path(std::string_view path) {
    if (path.empty() || path.size() > INDEX_PATH_LIMIT) return false;
    if (path.find('\0') != std::string_view::npos) return false;
    size_t pos = 0;
    for (;;) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == path.size()) return true;
        pos = end + 1;
    }
}

size_t mention_index_find(std::span<const IndexEntry> entries, std::string_view path) {
    return static_cast<size_t>(std::lower_bound(entries.begin(), entries.end(), path, path_less) - entries.begin());
}

bool mention_index_contains(std::span<const IndexEntry> entries, std::string_view path) {
    size_t i = mention_index_find(entries, path);
    return i < entries.size() && entries[i].path == path;
}

bool mention_index_is_folder(std::span<const IndexEntry> entries, std::string_view path) {
    if (path.empty()) return true;
    size_t i = mention_index_find(entries, path);
    return i < entries.size() && entries[i].path == path && entries[i].kind == 1;
}

std::pair<size_t, size_t> mention_index_prefix_range(std::span<const IndexEntry> entries,
                                                     std::string_view folder) {
    if (folder.empty()) return {0, entries.size()};
    std::string prefix(folder);
    prefix.push_back('/');
    size_t start = mention_index_find(entries, prefix);
    auto tail = entries.subspan(start);
    auto end = std::partition_point(tail.begin(), tail.end(),
                                    [&](const IndexEntry& e) { return std::string_view(e.path).starts_with(prefix); });
    return {start, start + static_cast<size_t>(end - tail.begin())};
}

size_t mention_component_count(std::string_view folder) {
    if (folder.empty()) return 0;
    return static_cast<size_t>(std::count(folder.begin(), folder.end(), '/')) + 1;
}

std::vector<size_t> mention_index_children(std::span<const IndexEntry> entries, std::string_view folder) {
    auto [start, end] = mention_index_prefix_range(entries, folder);
    const size_t want = mention_component_count(folder) + 1;
    std::vector<size_t> out;
    for (size_t i = start; i < end; ++i)
        if (entries[i].depth == want) out.push_back(i);
    return out;
}

void mention_index_set_mtime(IndexState& state, std::string_view path, uint32_t mtime) {
    size_t i = mention_index_find(state.entries, path);
    if (i >= state.entries.size() || state.entries[i].path != path || state.entries[i].mtime == mtime) return;
    state.entries[i].mtime = mtime;
    changed(state);
}

void mention_index_remove_one(IndexState& state, std::string_view path) {
    size_t i = mention_index_find(state.entries, path);
    if (i >= state.entries.size() || state.entries[i].path != path) return;
    state.entries.erase(state.entries.begin() + static_cast<std::ptrdiff_t>(i));
    changed(state);
}

void mention_index_remove_subtree(IndexState& state, std::string_view path) {
    bool removed = false;
    if (!path.empty()) {
        auto [start, end] = mention_index_prefix_range(state.entries, path);
        if (end > start) {
            state.entries.erase(state.entries.begin() + static_cast<std::ptrdiff_t>(start),
                                state.entries.begin() + static_cast<std::ptrdiff_t>(end));
            removed = true;
        }
        size_t i = mention_index_find(state.entries, path);
        if (i < state.entries.size() && state.entries[i].path == path) {
            state.entries.erase(state.entries.begin() + static_cast<std::ptrdiff_t>(i));
            removed = true;
        }
    } else if (!state.entries.empty()) {
        state.entries.clear();
        removed = true;
    }
    if (removed) changed(state);
}

namespace {

// Leaves out, in list order, the new paths that would take the index past
// its limit; true when any was left out.
bool drop_past_limit(const std::vector<IndexEntry>& entries, std::vector<IndexEntry>& list) {
    if (entries.size() + list.size() <= INDEX_ENTRY_LIMIT) return false;
    size_t room = INDEX_ENTRY_LIMIT - std::min(entries.size(), INDEX_ENTRY_LIMIT);
    std::unordered_set<std::string_view> admitted;
    std::vector<bool> keep(list.size(), true);
    bool dropped = false;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string_view path(list[i].path);
        if (mention_index_contains(entries, path) || admitted.count(path)) continue;
        if (room > 0) {
            --room;
            admitted.insert(path);
        } else {
            keep[i] = false;
            dropped = true;
        }
    }
    if (!dropped) return false;
    size_t out = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (!keep[i]) continue;
        if (out != i) list[out] = std::move(list[i]);
        ++out;
    }
    list.resize(out);
    return true;
}

}  // namespace

void mention_index_merge(IndexState& state, std::vector<IndexEntry> list) {
    if (list.empty()) return;
    if (drop_past_limit(state.entries, list)) state.truncated = true;
    // Same result as sorting list + entries stably and keeping the first of
    // each path, without sorting the (already sorted) entries again.
    sort_by_path(list);
    keep_first_of_equal(list);
    std::vector<IndexEntry> merged;
    merged.reserve(list.size() + state.entries.size());
    auto a = list.begin();
    auto b = state.entries.begin();
    while (a != list.end() && b != state.entries.end()) {
        if (a->path < b->path) {
            merged.push_back(std::move(*a++));
        } else if (b->path < a->path) {
            merged.push_back(std::move(*b++));
        } else {
            merged.push_back(std::move(*a++));
            ++b;
        }
    }
    std::move(a, list.end(), std::back_inserter(merged));
    std::move(b, state.entries.end(), std::back_inserter(merged));
    state.entries = std::move(merged);
    changed(state);
}

void mention_index_append_pending(IndexState& state, std::vector<IndexEntry>& batch) {
    std::move(batch.begin(), batch.end(), std::back_inserter(state.pending_entries));
    batch.clear();
    ++state.revision;
}

void mention_index_fix_order(std::vector<IndexEntry>& entries) {
    bool ascending = std::adjacent_find(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
                         return !(a.path < b.path);
                     }) == entries.end();
    if (ascending) return;
    sort_by_path(entries);
    keep_first_of_equal(entries);
}

void mention_index_pick(IndexState& state, const std::string& rel) {
    std::erase(state.picked, rel);
    state.picked.insert(state.picked.begin(), rel);
    if (state.picked.size() > MAX_PICKED) state.picked.resize(MAX_PICKED);
    changed(state);
}

std::vector<std::string> mention_merge_picked(std::vector<std::string> recent, const std::vector<std::string>& stored) {
    for (const auto& p : stored) {
        if (recent.size() >= MAX_PICKED) break;
        if (std::find(recent.begin(), recent.end(), p) == recent.end()) recent.push_back(p);
    }
    if (recent.size() > MAX_PICKED) recent.resize(MAX_PICKED);
    return recent;
}

}  // namespace mention
