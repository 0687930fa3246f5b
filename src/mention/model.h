#pragma once
// The in-memory index of one open workspace: every admitted path below the
// root, relative to it, sorted by bytes, plus the recently picked paths.
//
// THREAD-SAFETY: IndexState is shared by the registry, its worker and the
// commands reading it; `lock` guards every other field. The operations below
// never lock: the caller holds `lock` (shared for queries, exclusive for
// changes). The free functions on entry lists are pure.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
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
    std::string path;         // relative, "/" separators, never empty
    uint32_t mtime = 0;       // whole seconds since the epoch, 0 unknown
    uint16_t name_start = 0;  // byte offset of the last component
    uint8_t depth = 0;        // components, saturating at 255
    uint8_t kind = 0;         // 1 folder, 0 anything else

    bool is_dir() const { return kind == 1; }
    bool operator==(const IndexEntry&) const = default;
};

// One entry as read from where it is stored; its path belongs to that store.
struct EntryView {
    std::string_view path;
    uint32_t mtime = 0;
    uint16_t name_start = 0;
    uint8_t depth = 0;
    uint8_t kind = 0;

    EntryView() = default;
    EntryView(const IndexEntry& e)  // NOLINT: an entry reads as a view of itself
        : path(e.path), mtime(e.mtime), name_start(e.name_start), depth(e.depth), kind(e.kind) {}
    EntryView(std::string_view p, uint32_t m, uint16_t n, uint8_t d, uint8_t k)
        : path(p), mtime(m), name_start(n), depth(d), kind(k) {}
    bool is_dir() const { return kind == 1; }
    IndexEntry owned() const;
    friend bool operator==(const EntryView& a, const EntryView& b) {
        return a.path == b.path && a.mtime == b.mtime && a.name_start == b.name_start && a.depth == b.depth &&
               a.kind == b.kind;
    }
};

// Entries with their paths kept together in one block of bytes, not one
// allocation each: an entry costs its path plus 16 bytes, and a scan over
// the list reads memory in order.
class EntryList {
public:
    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = EntryView;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = EntryView;
        iterator() = default;
        iterator(const EntryList* list, size_t i) : m_list(list), m_i(i) {}
        EntryView operator*() const { return (*m_list)[m_i]; }
        EntryView operator[](difference_type d) const { return (*m_list)[m_i + static_cast<size_t>(d)]; }
        iterator& operator++() { return ++m_i, *this; }
        iterator operator++(int) { return {m_list, m_i++}; }
        iterator& operator--() { return --m_i, *this; }
        iterator operator--(int) { return {m_list, m_i--}; }
        iterator& operator+=(difference_type d) { return m_i += static_cast<size_t>(d), *this; }
        iterator& operator-=(difference_type d) { return m_i -= static_cast<size_t>(d), *this; }
        friend iterator operator+(iterator it, difference_type d) { return it += d; }
        friend iterator operator+(difference_type d, iterator it) { return it += d; }
        friend iterator operator-(iterator it, difference_type d) { return it -= d; }
        friend difference_type operator-(const iterator& a, const iterator& b) {
            return static_cast<difference_type>(a.m_i) - static_cast<difference_type>(b.m_i);
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.m_i == b.m_i; }
        friend auto operator<=>(const iterator& a, const iterator& b) { return a.m_i <=> b.m_i; }

    private:
        const EntryList* m_list = nullptr;
        size_t m_i = 0;
    };

    EntryList() = default;
    EntryList(const std::vector<IndexEntry>& entries);  // NOLINT: a vector converts as it is
    EntryList(std::initializer_list<IndexEntry> entries);

    size_t size() const { return m_records.size(); }
    // mention_char_mask of the entry's path.
    uint32_t mask(size_t i) const {
        const Record& r = m_records[i];
        return r.mask | static_cast<uint32_t>(r.flags >> 2) << 16;
    }
    // Whether the entry's path holds a letter A to Z (smart case asks for one).
    bool has_upper(size_t i) const { return m_records[i].flags & UPPER; }
    // Asks the processor to fetch the entry's path ahead of its use.
    void prefetch(size_t i) const { __builtin_prefetch(m_bytes.data() + m_records[i].offset); }
    bool empty() const { return m_records.empty(); }
    std::string_view path(size_t i) const {
        const Record& r = m_records[i];
        return {m_bytes.data() + r.offset, r.length};
    }
    EntryView operator[](size_t i) const {
        const Record& r = m_records[i];
        return {std::string_view(m_bytes.data() + r.offset, r.length), r.mtime, r.name_start, r.depth,
                static_cast<uint8_t>(r.flags & FOLDER)};
    }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, m_records.size()}; }

    void reserve(size_t entries, size_t path_bytes);
    // Copies the entry's path in.
    void push_back(const EntryView& entry);
    // Copies entry `i` of `other`, mask included.
    void push_back_from(const EntryList& other, size_t i);
    void set_mtime(size_t i, uint32_t mtime) { m_records[i].mtime = mtime; }
    // Removes [first, last); their bytes are given back once they pile up.
    void erase(size_t first, size_t last);
    void clear();
    // Bytes of the paths still listed.
    size_t path_bytes() const { return m_bytes.size() - m_garbage; }

    std::vector<IndexEntry> to_vector() const;
    friend bool operator==(const EntryList& a, const EntryList& b);
    friend bool operator==(const EntryList& a, const std::vector<IndexEntry>& b) { return a == EntryList(b); }

private:
    struct Record {
        uint32_t offset;
        uint32_t mtime;
        uint16_t length;
        uint16_t name_start;
        uint8_t depth;
        uint8_t flags;  // FOLDER (the entry's kind), UPPER, and bits 16-21 of the mask above them
        uint16_t mask;  // bits 0-15 of the mask
    };
    static constexpr uint8_t FOLDER = 1, UPPER = 2;
    void compact();

    std::string m_bytes;
    std::vector<Record> m_records;
    size_t m_garbage = 0;
};

struct IndexState {
    mutable std::shared_mutex lock;
    // Held by the worker while it reads `revision` and announces it, and by
    // an open's answer from its read to its return: an answer is never
    // older than what was announced before it left. Taken before `lock`.
    std::mutex announcing;

    EntryList entries;                        // strictly ascending by path bytes
    std::vector<IndexEntry> pending_entries;  // found by a running full walk, unsorted
    std::vector<std::string> picked;          // most recent first, unique, at most 50
    uint64_t revision = 0;
    bool truncated = false;
    bool indexing = false;  // the registry creates a state with it set: its first walk or load is due
    bool dirty = false;

    // What the page is told the index holds.
    uint64_t count() const { return entries.size() + pending_entries.size(); }
};

IndexEntry mention_entry_new(std::string path, uint32_t mtime, bool is_folder);
// The same fields as a view of `path`, which must outlive it.
EntryView mention_entry_view(std::string_view path, uint32_t mtime, bool is_folder);
// A modification time that may be missing: before the epoch 0, capped.
uint32_t mention_mtime_secs(std::optional<timespec> time);
// `path` with `root` removed component by component ("" for the root
// itself); none when it does not lie below root or is not valid UTF-8.
std::optional<std::string> mention_rel_path(std::string_view root, std::string_view path);
std::string_view mention_entry_name(const EntryView& entry);
// Which characters a text holds, after folding (mention/score.h): a bit
// for each of 20 groups of ASCII letters, one for the digits and one for
// every character beyond ASCII (22 bits). A query can only match a path
// whose mask holds every bit of the query's.
uint32_t mention_char_bit(char32_t fold);
uint32_t mention_char_mask(std::string_view text);
// A path the index may hold: relative, non-empty, at most 1024 bytes, no
// empty, "." or ".." component, no NUL ("a//b", "a/", "./x" and "/x" are not).
bool mention_is_clean_rel_path(std::string_view path);

// Position of `path`, or where it would be inserted.
size_t mention_index_find(const EntryList& entries, std::string_view path);
bool mention_index_contains(const EntryList& entries, std::string_view path);
// True for "" (the root) and for folder entries.
bool mention_index_is_folder(const EntryList& entries, std::string_view path);
// [start, end) of the entries below `folder` ("" = everything); the folder's
// own entry is never inside.
std::pair<size_t, size_t> mention_index_prefix_range(const EntryList& entries, std::string_view folder);
// Positions of the direct children of `folder`, in index order.
std::vector<size_t> mention_index_children(const EntryList& entries, std::string_view folder);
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
void mention_index_fix_order(EntryList& entries);
// Records a pick at the front (once), keeping at most 50.
void mention_index_pick(IndexState& state, const std::string& rel);
// The picked list after loading a file: picks recorded while it loaded stay
// in front of the stored ones; at most 50, no repeats.
std::vector<std::string> mention_merge_picked(std::vector<std::string> recent, const std::vector<std::string>& stored);

}  // namespace mention
