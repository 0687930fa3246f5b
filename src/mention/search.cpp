/*
 * Answers one search over an index state. The query is repaired, trimmed and split into a folder
 * scope and a name part, and a folder not indexed as written is looked up by its fold. An empty
 * name lists picked, recent and top-level entries, or the folder's children. Otherwise the
 * committed entries in range are cut into chunks, each scored on its own thread by the byte-level
 * first pass into a bounded list. Pending entries of a running walk are then added when the search
 * is unscoped, and the merged list is sorted and cut to the limit. Only the kept candidates are
 * scored again by the full scorer to get highlight ranges. Candidate indices past entries.size()
 * name pending entries.
 */
#include "mention/search.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_set>

#include "core/text.h"
#include "core/threads.h"
#include "core/unicode.h"
#include "mention/score.h"

namespace mention {

namespace {

// Each chunk checks the ticket at its first entry and every 2048th one after it.
constexpr size_t TICKET_CHECK_EVERY = 2048;
// Entries whose path bytes are fetched while earlier ones are checked.
constexpr size_t PREFETCH_AHEAD = 8;
constexpr size_t RECENT_FILES = 20;
constexpr unsigned MAX_SCORING_THREADS = 4;

// The index space is the committed entries followed by the pending ones.
EntryView entry_at(const IndexState& state, uint64_t index) {
    return index < state.entries.size() ? state.entries[index] : state.pending_entries[index - state.entries.size()];
}

// A clock before the epoch gives 0, and a later time is capped at MTIME_MAX so that it fits 32
// bits.
uint32_t now_secs(core::Clock& clock) {
    auto since = clock.wall_now().time_since_epoch();
    if (since.count() < 0) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > static_cast<long long>(MTIME_MAX) ? MTIME_MAX : static_cast<uint32_t>(secs);
}

std::u32string fold_text(std::string_view text) {
    std::u32string out;
    for (size_t pos = 0; pos < text.size();) {
        char32_t f = mention_fold_char(core::next_code_point(text, pos));
        if (f != FOLD_EMPTY) out.push_back(f);
    }
    return out;
}

// Whether `text` folds to exactly `want`; stops at the first difference.
bool folds_to(std::string_view text, const std::u32string& want) {
    size_t k = 0;
    for (size_t pos = 0; pos < text.size();) {
        const auto b = static_cast<unsigned char>(text[pos]);
        char32_t f;
        // ASCII other than the backslash folds inline; other characters may fold to nothing and
        // are then passed over.
        if (b < 0x80 && b != '\\') {
            ++pos;
            f = (b >= 'A' && b <= 'Z') ? b - 'A' + 'a' : b;
        } else {
            f = mention_fold_char(core::next_code_point(text, pos));
            if (f == FOLD_EMPTY) continue;
        }
        if (k == want.size() || want[k] != f) return false;
        ++k;
    }
    return k == want.size();
}

// The stored path of the first folder whose folded path equals the folded
// folder part (SRC finds src).
std::optional<std::string> folder_by_fold(const IndexState& state, std::string_view folder) {
    const std::u32string want = fold_text(folder);
    // A path that folds to it holds the same letters and digits.
    uint32_t mask = 0;
    // The mask is a quick filter before the exact fold comparison. Only folders (kind 1) qualify,
    // and the first one in entry order wins.
    for (char32_t f : want) mask |= mention_char_bit(f);
    const EntryList& entries = state.entries;
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries.mask(i) == mask && entries[i].kind == 1 && folds_to(entries.path(i), want))
            return std::string(entries.path(i));
    return std::nullopt;
}

std::vector<MentionHit> listing_hits(std::vector<EntryView> entries, uint64_t limit) {
    mention_sort_listing(entries);
    std::vector<MentionHit> hits;
    for (size_t i = 0; i < entries.size() && hits.size() < limit; ++i) hits.push_back(mention_hit_new(entries[i]));
    return hits;
}

// Result order: picked paths that still resolve to an entry, then the newest files, then depth-1
// folders, then depth-1 files. The seen set keeps only an entry's first appearance, so a picked
// file that is also recent is listed once.
std::vector<MentionHit> empty_query_hits(const IndexState& state, uint64_t limit) {
    const auto& entries = state.entries;
    std::vector<size_t> order;
    for (const auto& p : state.picked) {
        size_t i = mention_index_find(entries, p);
        if (i < entries.size() && entries.path(i) == p) order.push_back(i);
    }
    // One pass: the newest files by partial selection (a heap of the best
    // 20 seen), and the top-level folders and files.
    auto newer = [&](size_t a, size_t b) { return entries[a].mtime > entries[b].mtime; };
    std::vector<size_t> recent, top_folders, top_files;
    // With `newer` as the heap's ordering, the front is the oldest kept file. A file with equal
    // mtime does not replace it, so earlier entries win ties. Folders and files without a known
    // mtime never enter.
    for (size_t i = 0; i < entries.size(); ++i) {
        const EntryView e = entries[i];
        if (e.depth == 1) (e.kind == 1 ? top_folders : top_files).push_back(i);
        if (e.kind != 0 || e.mtime == 0) continue;
        if (recent.size() < RECENT_FILES) {
            recent.push_back(i);
            std::push_heap(recent.begin(), recent.end(), newer);
        } else if (e.mtime > entries[recent.front()].mtime) {
            std::pop_heap(recent.begin(), recent.end(), newer);
            recent.back() = i;
            std::push_heap(recent.begin(), recent.end(), newer);
        }
    }
    // Heap order is not sorted order, so the recent files are sorted newest first here.
    std::sort(recent.begin(), recent.end(), newer);
    for (const auto* part : {&recent, &top_folders, &top_files}) order.insert(order.end(), part->begin(), part->end());

    std::unordered_set<size_t> seen;
    std::vector<MentionHit> hits;
    for (size_t i : order) {
        if (hits.size() >= limit) break;
        if (seen.insert(i).second) hits.push_back(mention_hit_new(entries[i]));
    }
    return hits;
}

// Scores entries [first, last) of `entries`; none when overtaken.
std::optional<std::vector<ScoredCandidate>> score_chunk(const EntryList& entries, size_t first, size_t last,
                                                        size_t start_byte, const FoldedQuery& query,
                                                        const detail::ByteMatcher& matcher, const ScoreContext& context,
                                                        uint64_t limit, const SearchTicket& ticket) {
    ScoreScratch scratch;
    std::vector<ScoredCandidate> list;
    // The reserve means push_back never reallocates within the limit, which keeps `worst` pointing
    // into live storage.
    list.reserve(limit);
    // Once the list is full, a candidate that does not beat its worst item
    // is dropped at once; the worst is looked for again only after a change.
    const ScoredCandidate* worst = nullptr;
    const uint32_t needed = detail::mention_query_mask(query);
    const bool needs_upper = detail::mention_query_needs_upper(query);
    // The picked bonuses of this chunk's entries, met in index order.
    const auto& bonuses = context.picked_bonuses;
    // The chunk's indices rise, so this iterator only moves forward, from the first bonus at or
    // after `first`.
    auto picked = std::lower_bound(bonuses.begin(), bonuses.end(), first,
                                   [](const std::pair<uint64_t, int32_t>& b, size_t i) { return b.first < i; });
    for (size_t i = first; i < last; ++i) {
        if ((i - first) % TICKET_CHECK_EVERY == 0 && !ticket.current()) return std::nullopt;
        if (i + PREFETCH_AHEAD < last) entries.prefetch(i + PREFETCH_AHEAD);
        // A path that lacks a character the query needs cannot match.
        if ((entries.mask(i) & needed) != needed || (needs_upper && !entries.has_upper(i))) continue;
        const EntryView entry = entries[i];
        // Once the list is full, only a score above its worst can enter (a
        // later entry loses ties), so paths that cannot reach it are skipped.
        if (worst) {
            while (picked != bonuses.end() && picked->first < i) ++picked;
            const int32_t bonus = picked != bonuses.end() && picked->first == i ? picked->second : 0;
            if (!detail::mention_may_score_above(entry, start_byte, query, matcher, context, bonus, worst->score))
                continue;
        }
        auto r = detail::mention_score_only(entry, i, start_byte, query, matcher, context, scratch);
        if (!r.matched) continue;
        const ScoredCandidate candidate{r.score, i};
        // Only a candidate ordered before the worst is kept; with rising indices an equal score
        // never beats it.
        if (worst && !mention_cmp_candidates(candidate, *worst)) continue;
        mention_topk_push(list, candidate, limit);
        if (list.size() == limit)
            worst = &*std::min_element(list.begin(), list.end(),
                                       [](const auto& a, const auto& b) { return mention_cmp_candidates(b, a); });
    }
    return list;
}

// Ranges are in UTF-16 units of the whole path: offsets begin at the UTF-16 length of the skipped
// folder prefix, and a character from U+10000 up takes two. Touching spans merge: positions {1, 2}
// in "xab" give (1, 2) and (2, 3), which become (1, 3).
std::vector<std::pair<uint64_t, uint64_t>> ranges_of(const EntryView& entry, size_t start_byte,
                                                     const ScoreScratch& scratch) {
    std::vector<uint64_t> offsets;
    offsets.reserve(scratch.chars.size() + 1);
    uint64_t at = mention_utf16_length(entry.path.substr(0, start_byte));
    for (char32_t c : scratch.chars) {
        offsets.push_back(at);
        at += c >= 0x10000 ? 2 : 1;
    }
    offsets.push_back(at);
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (uint32_t p : scratch.positions) {
        uint64_t s = offsets[p], e = offsets[p + 1];
        if (!spans.empty() && s <= spans.back().second)
            spans.back().second = std::max(spans.back().second, e);
        else
            spans.emplace_back(s, e);
    }
    return spans;
}

unsigned machine_threads() {
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency reports 0 when unknown; two threads are used then.
    return n == 0 ? 2 : std::min(n, MAX_SCORING_THREADS);
}

// The query as the search reads it: invalid bytes replaced, trimmed, and
// split at its last separator into the folder part (separators made "/",
// trimmed of "/") and the name part.
struct ReadQuery {
    bool scoped = false;
    std::string folder;
    std::string name;
    FoldedQuery folded;
};

ReadQuery read_query(std::string_view text) {
    // Example: "  /src\lib/Ma " is trimmed, split at its last "/" into the name "Ma" and the
    // folder "/src\lib", then made "/src/lib" and trimmed to "src/lib". A query such as "/ma" is
    // scoped with an empty folder.
    std::string repaired;
    if (!core::is_valid_utf8(text)) repaired = core::lossy_utf8(text);
    const std::string_view query = core::trim(repaired.empty() ? text : std::string_view(repaired));
    ReadQuery out;
    const size_t sep = query.find_last_of("/\\");
    out.scoped = sep != std::string_view::npos;
    out.name = std::string(out.scoped ? query.substr(sep + 1) : query);
    if (out.scoped) {
        std::string folder(query.substr(0, sep));
        std::replace(folder.begin(), folder.end(), '\\', '/');
        const size_t a = folder.find_first_not_of('/');
        if (a != std::string::npos) out.folder = folder.substr(a, folder.find_last_not_of('/') - a + 1);
    }
    out.folded = mention_fold_query(out.name);
    return out;
}

ScoreContext context_of(const IndexState& state, core::Clock& clock) {
    ScoreContext context;
    // Bonuses are keyed by committed entry index and sorted, for the binary search in picked_bonus
    // and the forward walk in score_chunk. Pending entries never get one.
    for (size_t p = 0; p < state.picked.size(); ++p) {
        size_t i = mention_index_find(state.entries, state.picked[p]);
        if (i < state.entries.size() && state.entries[i].path == state.picked[p])
            context.picked_bonuses.emplace_back(i, mention_picked_bonus(p));
    }
    std::sort(context.picked_bonuses.begin(), context.picked_bonuses.end());
    context.now = now_secs(clock);
    return context;
}

// What one scored search reads, shared by every chunk.
struct Scoring {
    // State, query and ticket are held by reference and must outlive the search; the matcher and
    // context are owned.
    const IndexState& state;
    const FoldedQuery& folded;
    const detail::ByteMatcher matcher;
    const ScoreContext context;
    const size_t start_byte;
    const uint64_t limit;
    const SearchTicket& ticket;
};

// Entries [first, last) cut into `t` chunks (and a remainder), each scored
// on a thread of its own but the last, which the calling thread scores
// rather than wait idle. The chunks' lists in chunk order; none when one
// was overtaken or its thread failed.
std::optional<std::vector<ScoredCandidate>> score_in_chunks(const Scoring& s, size_t first, size_t last, unsigned t) {
    struct Chunk {
        size_t begin, end;
    };
    std::vector<Chunk> chunks;
    // Example: 10 entries and t = 4 give c = 2 and chunks [0,2), [2,4), [4,6), [6,8) plus the
    // remainder [8,10). Four threads start and the caller scores the fifth chunk. With fewer
    // entries than t, each chunk holds one entry.
    const size_t c = std::max<size_t>(1, (last - first) / t);
    for (size_t k = 0; k < t && first + k * c < last; ++k)
        chunks.push_back({first + k * c, std::min(last, first + (k + 1) * c)});
    if (first + t * c < last) chunks.push_back({first + t * c, last});
    if (chunks.empty()) return std::vector<ScoredCandidate>{};

    std::vector<std::optional<std::vector<ScoredCandidate>>> results(chunks.size());
    auto run = [&](size_t k) {
        try {
            results[k] = score_chunk(s.state.entries, chunks[k].begin, chunks[k].end, s.start_byte, s.folded, s.matcher,
                                     s.context, s.limit, s.ticket);
        } catch (...) {
            results[k].reset();  // a failed chunk counts as overtaken
        }
    };
    bool failed = false;
    std::vector<std::thread> workers;
    // Each thread writes only its own results slot, and all threads are joined before any slot is
    // read.
    for (size_t k = 0; k + 1 < chunks.size(); ++k) {
        try {
            workers.emplace_back([&run, k] {
                core::SignalStack signal_stack;
                run(k);
            });
        } catch (...) {
            failed = true;
            break;
        }
    }
    // If a thread could not be started, the caller skips its own chunk, joins the threads already
    // running, and the search counts as overtaken.
    if (!failed) run(chunks.size() - 1);
    for (auto& w : workers) w.join();
    if (failed) return std::nullopt;
    std::vector<ScoredCandidate> list;
    for (auto& r : results) {
        if (!r) return std::nullopt;
        list.insert(list.end(), r->begin(), r->end());
    }
    return list;
}

// The entries of a running full walk, offered to `list` at twice the
// limit. Their indices follow every other candidate's, so once the list is
// full a path that cannot score above its worst is skipped unread.
void score_pending(const Scoring& s, std::vector<ScoredCandidate>& list) {
    const uint64_t base = s.state.entries.size();
    // Pending entries are scored from byte 0 with no picked bonus, since only unscoped searches
    // reach here. Once the list holds twice the limit, its worst score becomes the floor for
    // skipping.
    const size_t capacity = 2 * s.limit;
    auto worse = [](const ScoredCandidate& a, const ScoredCandidate& b) { return mention_cmp_candidates(b, a); };
    ScoreScratch scratch;
    std::optional<int32_t> floor;
    for (size_t j = 0; j < s.state.pending_entries.size(); ++j) {
        const EntryView entry = s.state.pending_entries[j];
        if (floor && !detail::mention_may_score_above(entry, 0, s.folded, s.matcher, s.context, 0, *floor)) continue;
        auto r = detail::mention_score_only(entry, base + j, 0, s.folded, s.matcher, s.context, scratch);
        if (!r.matched) continue;
        mention_topk_push(list, {r.score, base + j}, capacity);
        if (list.size() == capacity) floor = std::min_element(list.begin(), list.end(), worse)->score;
    }
}

// Hits of the kept candidates, in order, with the ranges the full scorer
// finds again.
std::vector<MentionHit> hits_of(const Scoring& s, const std::vector<ScoredCandidate>& list) {
    ScoreScratch scratch;
    std::vector<MentionHit> hits;
    for (const auto& cand : list) {
        const EntryView e = entry_at(s.state, cand.index);
        // The full scorer runs again only to fill scratch.positions; its score is already known.
        // Pending entries start at byte 0.
        const size_t from = cand.index < s.state.entries.size() ? s.start_byte : 0;
        (void)mention_score_path(e, cand.index, from, s.folded, s.context, scratch);
        hits.push_back(mention_hit_new(e, ranges_of(e, from, scratch)));
    }
    return hits;
}

SearchOutcome search(const IndexState& state, std::string_view text, uint64_t limit_in, const SearchTicket& ticket,
                     core::Clock& clock, unsigned threads, size_t single_thread_max) {
    // Limit 0 becomes 1.
    const uint64_t limit = mention_clamp_limit(limit_in);
    ReadQuery query = read_query(text);
    ScoreContext context = context_of(state, clock);
    if (query.scoped && !mention_index_is_folder(state.entries, query.folder)) {
        auto found = folder_by_fold(state, query.folder);
        if (!found) return FolderNotIndexed{query.folder, query.name};
        query.folder = std::move(*found);
    }
    // A name of marks alone also folds empty and lands here.
    if (query.folded.empty()) {
        if (!query.scoped) return SearchHits{empty_query_hits(state, limit)};
        std::vector<EntryView> children;
        for (size_t i : mention_index_children(state.entries, query.folder)) children.push_back(state.entries[i]);
        return SearchHits{listing_hits(std::move(children), limit)};
    }

    const auto [first, last] = query.scoped ? mention_index_prefix_range(state.entries, query.folder)
                                            : std::pair<size_t, size_t>{0, state.entries.size()};
    const size_t candidates = last - first + (query.scoped ? 0 : state.pending_entries.size());
    // Pending entries count toward the thread choice but are scored afterwards on the calling
    // thread. Scoring starts after "folder/": folder "src" gives start byte 4.
    const unsigned t = candidates <= single_thread_max ? 1 : std::max(1u, threads);
    const Scoring scoring{state,
                          query.folded,
                          detail::mention_byte_matcher(query.folded),
                          std::move(context),
                          query.folder.empty() ? 0 : query.folder.size() + 1,
                          limit,
                          ticket};
    auto list = score_in_chunks(scoring, first, last, t);
    if (!list) return SearchStale{};
    if (!query.scoped) score_pending(scoring, *list);
    std::sort(list->begin(), list->end(), mention_cmp_candidates);
    if (list->size() > limit) list->resize(limit);
    // The ticket is checked again after the pending pass and the sort, so a search overtaken then
    // skips the full rescoring.
    if (!ticket.current()) return SearchStale{};
    return SearchHits{hits_of(scoring, *list)};
}

}  // namespace

uint64_t mention_clamp_limit(uint64_t limit) { return std::clamp<uint64_t>(limit, 1, SEARCH_LIMIT_MAX); }

uint64_t mention_utf16_length(std::string_view utf8) {
    uint64_t n = 0;
    // Example: "a" followed by U+10000 gives 3.
    for (size_t pos = 0; pos < utf8.size();) n += core::next_code_point(utf8, pos) >= 0x10000 ? 2 : 1;
    return n;
}

SearchOutcome mention_search(const IndexState& state, std::string_view query, uint64_t limit,
                             const SearchTicket& ticket, core::Clock& clock) {
    return search(state, query, limit, ticket, clock, machine_threads(), SEARCH_SINGLE_THREAD_MAX);
}

namespace detail {
SearchOutcome mention_search_threads(const IndexState& state, std::string_view query, uint64_t limit,
                                     const SearchTicket& ticket, core::Clock& clock, unsigned threads,
                                     size_t single_thread_max) {
    return search(state, query, limit, ticket, clock, threads, single_thread_max);
}
}  // namespace detail

MentionHit mention_hit_new(const EntryView& entry, std::vector<std::pair<uint64_t, uint64_t>> ranges) {
    MentionHit hit;
    hit.path = std::string(entry.path);
    hit.is_dir = entry.kind == 1;
    // name_start is capped at the path's size before the prefix is measured.
    hit.name_at = mention_utf16_length(entry.path.substr(0, std::min<size_t>(entry.name_start, entry.path.size())));
    hit.ranges = std::move(ranges);
    return hit;
}

void mention_topk_push(std::vector<ScoredCandidate>& list, ScoredCandidate candidate, size_t capacity) {
    // Below capacity the candidate is appended unordered. At capacity a linear scan finds the
    // worst: lowest score, and on equal scores the higher index.
    if (list.size() != capacity) {
        list.push_back(candidate);
        return;
    }
    if (capacity == 0) return;
    size_t worst = 0;
    for (size_t i = 1; i < list.size(); ++i) {
        const auto& a = list[i];
        const auto& b = list[worst];
        if (a.score < b.score || (a.score == b.score && a.index > b.index)) worst = i;
    }
    const auto& w = list[worst];
    // The worst slot takes the last element and the candidate goes to the back. Example: scores
    // {5, 3, 7} with 4 incoming become {5, 7, 4}.
    if (candidate.score > w.score || (candidate.score == w.score && candidate.index < w.index)) {
        list[worst] = list.back();
        list.back() = candidate;
    }
}

bool mention_cmp_candidates(const ScoredCandidate& a, const ScoredCandidate& b) {
    // Higher score first, lower index on ties; no two candidates share an index, so the order is
    // total.
    if (a.score != b.score) return a.score > b.score;
    return a.index < b.index;
}

void mention_sort_listing(std::vector<EntryView>& entries) {
    std::vector<std::pair<std::string, EntryView>> keyed;
    keyed.reserve(entries.size());
    for (const auto& e : entries) keyed.emplace_back(core::unicode::to_lower(mention_entry_name(e)), e);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        // Folders (kind 1) come before files, then lower-cased names in byte order; the stable
        // sort keeps the input order of equal keys.
        if (a.second.kind != b.second.kind) return a.second.kind > b.second.kind;
        return a.first < b.first;
    });
    for (size_t i = 0; i < keyed.size(); ++i) entries[i] = keyed[i].second;
}

}  // namespace mention
