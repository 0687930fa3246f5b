#pragma once
// Whether one indexed path matches what the user typed, and how well.
// Characters are folded so that case (under smart case), the Arabic and
// Persian forms of a letter, Arabic-Indic and Persian digits, diacritics and
// zero-width marks never keep a name from being found; one alignment of the
// query in the path is scored with boundary, run, file-name, recency, length
// and depth terms.
//
// THREAD-SAFETY: pure functions; a ScoreScratch has one owner. The scorer
// allocates nothing once a scratch has grown to the longest path it meets.
#include <array>
#include <climits>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "mention/model.h"

namespace mention {

// A fold that drops the character (diacritics, tatweel, zero-width marks).
inline constexpr char32_t FOLD_EMPTY = 0x110000;
// mention_variant_fold: the character has no entry in the table.
inline constexpr char32_t FOLD_NONE = 0x110001;

// The table of Persian/Arabic variants, digits and marks (and "\" -> "/").
char32_t mention_variant_fold(char32_t c);
// A character, or FOLD_EMPTY.
char32_t mention_fold_char(char32_t c);

struct QueryItem {
    char32_t fold = 0;
    char32_t exact = FOLD_NONE;  // set under smart case for an upper-case character
    bool operator==(const QueryItem&) const = default;
};
using FoldedQuery = std::vector<QueryItem>;

// Folds the query (UTF-8; invalid bytes read as U+FFFD).
FoldedQuery mention_fold_query(std::string_view text);
bool mention_char_matches(const QueryItem& item, char32_t path_char, char32_t path_fold);

// Read by every scoring call of one search.
struct ScoreContext {
    std::vector<std::pair<uint64_t, int32_t>> picked_bonuses;  // ascending by entry index
    uint32_t now = 0;                                          // seconds since the epoch
};

struct ScoreScratch {
    std::vector<char32_t> chars;
    std::vector<char32_t> folds;
    std::vector<uint32_t> positions;  // after a match: the alignment, ascending
};

struct ScoreResult {
    bool matched = false;
    int32_t score = 0;
};

// The bonus of the path at `position` of the picked list (0: the most
// recent pick).
int32_t mention_picked_bonus(size_t position);

// Scores `entry` (as entry number `index`) from byte `start` of its path.
// `query` must hold at least one item and `start` lie on a character
// boundary. On a match `scratch.positions` holds the matched characters.
ScoreResult mention_score_path(const EntryView& entry, uint64_t index, size_t start, const FoldedQuery& query,
                               const ScoreContext& context, ScoreScratch& scratch);

namespace detail {
// For each query item and each byte: an ASCII byte matches the item (1) or
// not (0); a byte from 0x80 up may begin a longer character that matches
// (2: it is decoded) or cannot (0: passed over).
struct ByteMatcher {
    std::vector<std::array<uint8_t, 256>> items;
    // The same for eight bytes at once: the ASCII bytes an item matches are
    // those equal to `first` or `second` after OR-ing `fold_bits` in.
    struct Word {
        uint64_t fold_bits = 0, first = 0, second = 0;
        bool any = false;         // false: no ASCII byte matches
        bool exact = true;        // false: the table alone can tell
        bool ascii_only = false;  // no longer character matches: bytes from 0x80 up never do
    };
    std::vector<Word> words;
};
ByteMatcher mention_byte_matcher(const FoldedQuery& query);
// The bits (mention_char_mask) that a path needs to match the query.
uint32_t mention_query_mask(const FoldedQuery& query);
// Whether a path needs a letter A to Z to match the query (smart case).
bool mention_query_needs_upper(const FoldedQuery& query);

// The same score without the matched positions, for the search's first
// pass: a path of ASCII characters only is scored straight from its bytes.
// `scratch` may be left in any state.
ScoreResult mention_score_only(const EntryView& entry, uint64_t index, size_t start, const FoldedQuery& query,
                               const ByteMatcher& matcher, const ScoreContext& context, ScoreScratch& scratch);
// Whether the path may score above `floor` against the query: false only
// when it cannot, decided from what is known without reading it beyond
// its name; `picked_bonus` is the entry's own (0 when it was not picked).
bool mention_may_score_above(const EntryView& entry, size_t start, const FoldedQuery& query, const ByteMatcher& matcher,
                             const ScoreContext& context, int32_t picked_bonus, int32_t floor);
}  // namespace detail

}  // namespace mention
