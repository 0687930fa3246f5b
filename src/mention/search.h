#pragma once
// One @-mention query against one open index: the folder part of the query
// chooses the candidates, the name part is scored (mention/score.h), only
// candidate sets past SEARCH_SINGLE_THREAD_MAX on up to five scoped
// threads, and the best hits come back with highlight ranges in UTF-16
// code units. A folder with nothing after it lists its children; an empty
// query lists picked, recent and top-level paths.
//
// THREAD-SAFETY: the caller holds the state's shared lock for the whole
// call; every thread started here is joined before it returns. Blocks
// only on the scoring threads it starts.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "mention/model.h"

namespace mention {

inline constexpr uint64_t SEARCH_LIMIT_MAX = 100;
// A search over at most this many candidates scores them on the calling
// thread; a larger one on up to four scoped threads besides it. Threads
// did not pay on a busy machine at any size an index reaches: over the 19
// queries of bench_mention_index at load 23-31 on 8 cores, one thread
// against four took a median of 0.6-0.8 against 2.3-3.3 ms and a p99 of
// 1.8-4.5 against 13-47 ms at 100,000 entries, and 1.8-2.4 against
// 2.7-5.4 ms and 11-26 against 30-78 ms at 300,000, the index's limit: a
// new thread waits for a core about as long as the whole search takes on
// one, and the last of four decides. Only cores to spare made them pay: at
// load 9-18, four took a median of 0.9-1.0 ms where one took 1.6-1.7 at
// 300,000 (p99 3.1-4.2 against 5.2-6.0 ms), at 100,000 about the same
// median with a worse p99, and at 10,000 two to 14 times longer. One
// thread keeps the 99th percentile within 10 ms at any load, as it spends
// at most 6 ms on the processor at 300,000; threads on a busy machine do
// not. So an index is never split; the threads stay for candidate sets far
// past its limit.
inline constexpr size_t SEARCH_SINGLE_THREAD_MAX = 1000000;

// A search is current while the open index's counter still equals `expected`.
struct SearchTicket {
    const std::atomic<uint64_t>* counter = nullptr;
    uint64_t expected = 0;
    bool current() const { return counter->load(std::memory_order_acquire) == expected; }
};

struct MentionHit {
    std::string path;
    bool is_dir = false;
    uint64_t name_at = 0;                               // UTF-16 units before the last component
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // half-open, UTF-16 units
    bool operator==(const MentionHit&) const = default;
};

struct SearchHits {
    std::vector<MentionHit> hits;
};
struct SearchStale {};
struct FolderNotIndexed {
    std::string folder;  // separators made "/", trimmed of "/"
    std::string name;    // the text after the last separator
    bool operator==(const FolderNotIndexed&) const = default;
};
using SearchOutcome = std::variant<SearchHits, SearchStale, FolderNotIndexed>;

struct ScoredCandidate {
    int32_t score = 0;
    uint64_t index = 0;
    bool operator==(const ScoredCandidate&) const = default;
};

// 0 counts as 1, above 100 as 100.
uint64_t mention_clamp_limit(uint64_t limit);
uint64_t mention_utf16_length(std::string_view utf8);

SearchOutcome mention_search(const IndexState& state, std::string_view query, uint64_t limit,
                             const SearchTicket& ticket, core::Clock& clock = core::real_clock());

MentionHit mention_hit_new(const EntryView& entry, std::vector<std::pair<uint64_t, uint64_t>> ranges = {});
// Adds a candidate to a list of at most `capacity` best (a list of any other
// size takes it as it is).
void mention_topk_push(std::vector<ScoredCandidate>& list, ScoredCandidate candidate, size_t capacity);
// Score descending, then entry index ascending.
bool mention_cmp_candidates(const ScoredCandidate& a, const ScoredCandidate& b);
// Folders first, then by lower-cased name; stable.
void mention_sort_listing(std::vector<EntryView>& entries);

namespace detail {
// The search with a fixed number of scoring threads for candidate sets
// larger than `single_thread_max`.
SearchOutcome mention_search_threads(const IndexState& state, std::string_view query, uint64_t limit,
                                     const SearchTicket& ticket, core::Clock& clock, unsigned threads,
                                     size_t single_thread_max = SEARCH_SINGLE_THREAD_MAX);
}  // namespace detail

}  // namespace mention
