/*
 * Holds the index in memory. EntryList keeps fixed-size records in one vector, with the paths
 * packed into a single byte string that records reach by offset and length. The free functions
 * keep the list in ascending path order, so lookups use binary search and a folder's subtree is
 * one contiguous range. Each mutation of an IndexState bumps revision and sets dirty through
 * changed, which the saver relies on. Helpers also derive an entry's name start and depth, build
 * per-path character masks, check clean relative paths and merge new entries and picked lists.
 */
#include "mention/model.h"

#include <algorithm>
#include <unordered_set>

#include "core/text.h"
#include "mention/score.h"
#include "workspace/paths.h"

namespace mention {

namespace {

// The first position whose path is not below `path`.
size_t lower_bound_path(const EntryList& entries, std::string_view path) {
    // Binary search that holds only while entries are in ascending path order.
    size_t lo = 0, hi = entries.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (entries.path(mid) < path)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Every mutation ends here. The saver clears dirty only when revision still equals the value it
// captured.
void changed(IndexState& state) {
    ++state.revision;
    state.dirty = true;
}

// Keeps the first of each run of equal paths in a stably sorted list.
void keep_first_of_equal(std::vector<IndexEntry>& list) {
    // Only neighbours are compared, so the list must already be sorted. With the stable sort, the
    // kept element is the earliest of its path in the original order.
    auto last = std::unique(list.begin(), list.end(),
                            [](const IndexEntry& a, const IndexEntry& b) { return a.path == b.path; });
    list.erase(last, list.end());
}

void sort_by_path(std::vector<IndexEntry>& list) {
    // The sort is stable, so equal paths keep their input order, which keep_first_of_equal depends
    // on.
    std::stable_sort(list.begin(), list.end(),
                     [](const IndexEntry& a, const IndexEntry& b) { return a.path < b.path; });
}

}  // namespace

IndexEntry EntryView::owned() const {
    IndexEntry e;
    e.path = std::string(path);
    e.mtime = mtime;
    e.name_start = name_start;
    e.depth = depth;
    e.kind = kind;
    return e;
}

EntryList::EntryList(const std::vector<IndexEntry>& entries) {
    size_t bytes = 0;
    for (const auto& e : entries) bytes += e.path.size();
    // Path bytes are summed first so the byte string is allocated once.
    reserve(entries.size(), bytes);
    for (const auto& e : entries) push_back(e);
}

EntryList::EntryList(std::initializer_list<IndexEntry> entries) : EntryList(std::vector<IndexEntry>(entries)) {}

void EntryList::reserve(size_t entries, size_t path_bytes) {
    m_records.reserve(entries);
    m_bytes.reserve(path_bytes);
}

void EntryList::push_back(const EntryView& e) {
    // Paths are cut to 0xFFFF bytes to fit the u16 length. The byte store is compacted before
    // offsets would exceed 32 bits.
    const size_t length = std::min<size_t>(e.path.size(), 0xFFFF);
    if (m_bytes.size() + length > UINT32_MAX) compact();
    const std::string_view path = e.path.substr(0, length);
    const bool upper = std::any_of(path.begin(), path.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const uint32_t mask = mention_char_mask(path);
    // The mask's bits from 16 up are stored in flags shifted up by two, and the low 16 bits go in
    // the last field. A digit sets bit 20, so (1<<20)>>16 = 16, and shifted by two that is flag
    // bit 6.
    const uint8_t flags = static_cast<uint8_t>((e.kind == 1 ? FOLDER : 0) | (upper ? UPPER : 0) | (mask >> 16) << 2);
    m_records.push_back({static_cast<uint32_t>(m_bytes.size()), e.mtime, static_cast<uint16_t>(length), e.name_start,
                         e.depth, flags, static_cast<uint16_t>(mask)});
    m_bytes.append(e.path.substr(0, length));
}

// Copies the record as it is, with its flags and mask, and only repoints the offset into this
// list's bytes.
void EntryList::push_back_from(const EntryList& other, size_t i) {
    Record r = other.m_records[i];
    if (m_bytes.size() + r.length > UINT32_MAX) compact();
    const uint32_t offset = static_cast<uint32_t>(m_bytes.size());
    m_bytes.append(other.m_bytes, r.offset, r.length);
    r.offset = offset;
    m_records.push_back(r);
}

void EntryList::erase(size_t first, size_t last) {
    if (first >= last) return;
    // Erased paths stay in the byte string and are only counted as garbage. Compaction runs once
    // garbage exceeds 4096 bytes and a quarter of the store, for example 30,000 of 100,000. Since
    // compact replaces the byte string, views from path() taken before erase or push_back may no
    // longer be valid.
    for (size_t i = first; i < last; ++i) m_garbage += m_records[i].length;
    m_records.erase(m_records.begin() + static_cast<std::ptrdiff_t>(first),
                    m_records.begin() + static_cast<std::ptrdiff_t>(last));
    // Removed paths are given back once they outweigh a quarter of the rest.
    if (m_garbage > 4096 && m_garbage * 4 > m_bytes.size()) compact();
}

void EntryList::clear() {
    m_records.clear();
    m_bytes.clear();
    m_garbage = 0;
}

// Rebuilds the byte string in record order, leaving out erased bytes and resetting each record's
// offset.
void EntryList::compact() {
    std::string bytes;
    bytes.reserve(path_bytes());
    for (auto& r : m_records) {
        const uint32_t offset = static_cast<uint32_t>(bytes.size());
        bytes.append(m_bytes, r.offset, r.length);
        r.offset = offset;
    }
    m_bytes = std::move(bytes);
    m_records.shrink_to_fit();
    m_garbage = 0;
}

std::vector<IndexEntry> EntryList::to_vector() const {
    std::vector<IndexEntry> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i) out.push_back((*this)[i].owned());
    return out;
}

// Equal means the same size and equal entries at each position.
bool operator==(const EntryList& a, const EntryList& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

// name_start is the byte after the last slash, capped at 0xFFFF, and depth is the number of
// slashes plus one, capped at 255. "src/a/b.cc" gives a name_start of 6 and a depth of 3. The view
// borrows path.
EntryView mention_entry_view(std::string_view path, uint32_t mtime, bool is_folder) {
    size_t slash = path.rfind('/');
    const uint16_t name_start =
        slash == std::string_view::npos ? 0 : static_cast<uint16_t>(std::min<size_t>(slash + 1, 0xFFFF));
    size_t slashes = static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
    return {path, mtime, name_start, static_cast<uint8_t>(std::min<size_t>(slashes + 1, 255)),
            static_cast<uint8_t>(is_folder ? 1 : 0)};
}

IndexEntry mention_entry_new(std::string path, uint32_t mtime, bool is_folder) {
    // The derived fields are read from the view before path is moved away.
    const EntryView v = mention_entry_view(path, mtime, is_folder);
    IndexEntry e;
    e.name_start = v.name_start;
    e.depth = v.depth;
    e.kind = v.kind;
    e.mtime = mtime;
    e.path = std::move(path);
    return e;
}

uint32_t mention_mtime_secs(std::optional<timespec> time) {
    // A missing or negative time becomes 0, and a larger one is clamped to MTIME_MAX.
    if (!time || time->tv_sec < 0) return 0;
    if (static_cast<uint64_t>(time->tv_sec) > MTIME_MAX) return MTIME_MAX;
    return static_cast<uint32_t>(time->tv_sec);
}

std::optional<std::string> mention_rel_path(std::string_view root, std::string_view path) {
    if (root.empty() || path.empty()) return std::nullopt;
    // An absolute path never lies under a relative root, and the reverse holds too.
    if ((root.front() == '/') != (path.front() == '/')) return std::nullopt;
    workspace::PathNames root_names(root), path_names(path);
    std::string_view rc, pc;
    // Each root component must match the path's component in the same place. The components that
    // remain are joined with '/'.
    while (root_names.next(rc)) {
        if (!path_names.next(pc) || pc != rc) return std::nullopt;
    }
    std::string rest;
    rest.reserve(path.size());
    while (path_names.next(pc)) {
        if (!rest.empty()) rest.push_back('/');
        rest.append(pc);
    }
    if (!core::is_valid_utf8(rest)) return std::nullopt;
    return rest;
}

std::string_view mention_entry_name(const EntryView& entry) {
    // name_start is clamped to the path length, so a truncated path cannot make the substring
    // start past its end.
    return entry.path.substr(std::min<size_t>(entry.name_start, entry.path.size()));
}

namespace {

// The bit of each letter a to z: a and p, c and s, d and r, e and t, f
// and u, g and v share theirs, pairs that most paths hold anyway; every
// other letter has one of its own.
constexpr uint8_t LETTER_BIT[26] = {0,  1,  2, 3,  4, 5, 6, 7, 8, 9,  10, 11, 12,
                                    13, 14, 0, 15, 3, 2, 4, 5, 6, 16, 17, 18, 19};
// Bits 0–19 belong to letters. All ten digits share bit 20, and bit 21 marks any character beyond
// ASCII.
constexpr uint32_t DIGIT_BIT = 1u << 20, BEYOND_ASCII_BIT = 1u << 21;

}  // namespace

uint32_t mention_char_bit(char32_t fold) {
    if (fold >= 'a' && fold <= 'z') return 1u << LETTER_BIT[fold - 'a'];
    if (fold >= '0' && fold <= '9') return DIGIT_BIT;
    // A query in Persian passes over the paths of ASCII characters only.
    if (fold >= 0x80 && fold <= 0x10FFFF) return BEYOND_ASCII_BIT;
    // ASCII punctuation, separators and control characters add nothing to a mask.
    return 0;
}

// ORs together the bit of each case-folded character. "Ab1" gives bit 0 | bit 1 | DIGIT_BIT.
uint32_t mention_char_mask(std::string_view text) {
    uint32_t mask = 0;
    for (size_t pos = 0; pos < text.size();) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            ++pos;
            // ASCII upper case is folded inline, with no decoding.
            mask |= mention_char_bit(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
        } else {
            // A few longer characters fold to ASCII (Persian digits, the
            // Kelvin sign): the fold decides.
            mask |= mention_char_bit(mention_fold_char(core::next_code_point(text, pos)));
        }
    }
    return mask;
}

bool mention_is_clean_rel_path(std::string_view path) {
    if (path.empty() || path.size() > INDEX_PATH_LIMIT) return false;
    if (path.find('\0') != std::string_view::npos) return false;
    size_t pos = 0;
    for (;;) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        // An empty component rejects leading, trailing and doubled slashes. For example, "a//b"
        // and "./a" fail while "a/b" passes.
        if (part.empty() || part == "." || part == "..") return false;
        if (end == path.size()) return true;
        pos = end + 1;
    }
}

size_t mention_index_find(const EntryList& entries, std::string_view path) { return lower_bound_path(entries, path); }

bool mention_index_contains(const EntryList& entries, std::string_view path) {
    size_t i = mention_index_find(entries, path);
    return i < entries.size() && entries.path(i) == path;
}

bool mention_index_is_folder(const EntryList& entries, std::string_view path) {
    // The empty path is the root, which always counts as a folder.
    if (path.empty()) return true;
    size_t i = mention_index_find(entries, path);
    return i < entries.size() && entries.path(i) == path && entries[i].kind == 1;
}

std::pair<size_t, size_t> mention_index_prefix_range(const EntryList& entries, std::string_view folder) {
    if (folder.empty()) return {0, entries.size()};
    std::string prefix(folder);
    // The trailing slash keeps "srcx/y" out of the range for "src" and also excludes the folder's
    // own entry.
    prefix.push_back('/');
    const size_t start = lower_bound_path(entries, prefix);
    // The run of paths beginning with the prefix is contiguous from start.
    size_t lo = start, hi = entries.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        // Every path from start that has the prefix comes before every one that lacks it, so
        // binary search on starts_with finds the end.
        if (entries.path(mid).starts_with(prefix))
            lo = mid + 1;
        else
            hi = mid;
    }
    return {start, lo};
}

size_t mention_component_count(std::string_view folder) {
    if (folder.empty()) return 0;
    return static_cast<size_t>(std::count(folder.begin(), folder.end(), '/')) + 1;
}

std::vector<size_t> mention_index_children(const EntryList& entries, std::string_view folder) {
    auto [start, end] = mention_index_prefix_range(entries, folder);
    // Direct children have exactly one more component than the folder. For "src" the wanted depth
    // is 2, so "src/a" is kept and "src/a/b" (depth 3) is not.
    const size_t want = mention_component_count(folder) + 1;
    std::vector<size_t> out;
    for (size_t i = start; i < end; ++i)
        if (entries[i].depth == want) out.push_back(i);
    return out;
}

void mention_index_set_mtime(IndexState& state, std::string_view path, uint32_t mtime) {
    size_t i = mention_index_find(state.entries, path);
    // An equal mtime leaves the state untouched, so dirty is not set for nothing.
    if (i >= state.entries.size() || state.entries.path(i) != path || state.entries[i].mtime == mtime) return;
    state.entries.set_mtime(i, mtime);
    changed(state);
}

void mention_index_remove_one(IndexState& state, std::string_view path) {
    size_t i = mention_index_find(state.entries, path);
    if (i >= state.entries.size() || state.entries.path(i) != path) return;
    state.entries.erase(i, i + 1);
    changed(state);
}

void mention_index_remove_subtree(IndexState& state, std::string_view path) {
    bool removed = false;
    if (!path.empty()) {
        auto [start, end] = mention_index_prefix_range(state.entries, path);
        if (end > start) {
            // Descendants are removed first and the path is then searched again, because the erase
            // moved later indices.
            state.entries.erase(start, end);
            removed = true;
        }
        size_t i = mention_index_find(state.entries, path);
        if (i < state.entries.size() && state.entries.path(i) == path) {
            state.entries.erase(i, i + 1);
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
bool drop_past_limit(const EntryList& entries, std::vector<IndexEntry>& list) {
    if (entries.size() + list.size() <= INDEX_ENTRY_LIMIT) return false;
    // min keeps room at zero when the index is already at or over the limit.
    size_t room = INDEX_ENTRY_LIMIT - std::min(entries.size(), INDEX_ENTRY_LIMIT);
    std::unordered_set<std::string_view> admitted;
    std::vector<bool> keep(list.size(), true);
    bool dropped = false;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string_view path(list[i].path);
        // A path already in the index, or admitted earlier in this list, uses no room. It either
        // replaces an entry or collapses during the merge.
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
    // Kept items are packed forward in their original order.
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
    // truncated records that new paths were left out because of the limit.
    if (drop_past_limit(state.entries, list)) state.truncated = true;
    // Same result as sorting list + entries stably and keeping the first of
    // each path, without sorting the (already sorted) entries again.
    sort_by_path(list);
    // After these steps, the first occurrence in the incoming list is the one that counts for a
    // duplicated path.
    keep_first_of_equal(list);
    const EntryList& old = state.entries;
    size_t bytes = old.path_bytes();
    for (const auto& e : list) bytes += e.path.size();
    EntryList merged;
    merged.reserve(list.size() + old.size(), bytes);
    auto a = list.begin();
    size_t b = 0;
    while (a != list.end() && b < old.size()) {
        const std::string_view pa(a->path), pb = old.path(b);
        if (pa < pb) {
            merged.push_back(*a++);
        } else if (pb < pa) {
            merged.push_back_from(old, b++);
        } else {
            // On an equal path the new entry replaces the old one.
            merged.push_back(*a++);
            ++b;
        }
    }
    // At most one of these two loops copies anything, since the loop above ended when one side ran
    // out.
    for (; a != list.end(); ++a) merged.push_back(*a);
    for (; b < old.size(); ++b) merged.push_back_from(old, b);
    state.entries = std::move(merged);
    changed(state);
}

void mention_index_append_pending(IndexState& state, std::vector<IndexEntry>& batch) {
    std::move(batch.begin(), batch.end(), std::back_inserter(state.pending_entries));
    batch.clear();
    // Only revision is bumped, not dirty. A save that captured the older revision will therefore
    // leave dirty set.
    ++state.revision;
}

void mention_index_fix_order(std::vector<IndexEntry>& entries) {
    bool ascending = std::adjacent_find(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
                         // !(a < b) finds either an equal pair or a descending pair, so ascending
                         // means strictly increasing.
                         return !(a.path < b.path);
                     }) == entries.end();
    if (ascending) return;
    sort_by_path(entries);
    keep_first_of_equal(entries);
}

void mention_index_fix_order(EntryList& entries) {
    bool ascending = true;
    for (size_t i = 1; i < entries.size() && ascending; ++i) ascending = entries.path(i - 1) < entries.path(i);
    if (ascending) return;
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort works on indices so the packed records can be copied once, in order. Being stable,
    // it keeps the first occurrence of each path in the original order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entries.path(a) < entries.path(b); });
    EntryList fixed;
    fixed.reserve(entries.size(), entries.path_bytes());
    for (size_t k = 0; k < order.size(); ++k)
        if (k == 0 || entries.path(order[k]) != entries.path(order[k - 1])) fixed.push_back_from(entries, order[k]);
    entries = std::move(fixed);
}

void mention_index_pick(IndexState& state, const std::string& rel) {
    // Earlier occurrences are removed and rel moves to the front. The list is capped at
    // MAX_PICKED, and changed runs even when rel was already first.
    std::erase(state.picked, rel);
    state.picked.insert(state.picked.begin(), rel);
    if (state.picked.size() > MAX_PICKED) state.picked.resize(MAX_PICKED);
    changed(state);
}

std::vector<std::string> mention_merge_picked(std::vector<std::string> recent, const std::vector<std::string>& stored) {
    // Recent paths come first. Stored ones are appended only if not already present, until
    // MAX_PICKED is reached.
    for (const auto& p : stored) {
        if (recent.size() >= MAX_PICKED) break;
        if (std::find(recent.begin(), recent.end(), p) == recent.end()) recent.push_back(p);
    }
    if (recent.size() > MAX_PICKED) recent.resize(MAX_PICKED);
    return recent;
}

}  // namespace mention
