#pragma once
// What the full scorer (score.cpp) and the search's first pass over bytes
// (first_pass.cpp) share: the score's weights, the ASCII tables, decoding
// and folding, and the scoring of a path of ASCII characters only. For
// those two files alone.
//
// THREAD-SAFETY: constants and pure functions.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "mention/score.h"

namespace mention::detail {

// The weights of the score, written here alone.
//
// Every aligned character earns a boundary bonus by the character before
// it: none (the text's start) or "/"; " ", "-", ".", "_" or a zero-width
// non-joiner; a lower-case letter before an upper-case one; a letter next
// to a character that is not one; both letters or neither.
constexpr int32_t BOUNDARY_START = 46;
constexpr int32_t BOUNDARY_SEPARATOR = 40;
constexpr int32_t BOUNDARY_CAMEL = 36;
constexpr int32_t BOUNDARY_CHANGE = 28;
constexpr int32_t BOUNDARY_SAME = 16;
// And IN_NAME when it lies in the name, CONSECUTIVE when it follows the
// one before; characters passed over (from the name's start to the first
// aligned one, or between two) cost GAP_STEP each, for at most GAP_MAX.
constexpr int32_t IN_NAME = 8;
constexpr int32_t CONSECUTIVE = 20;
constexpr int32_t GAP_STEP = 2;
constexpr uint32_t GAP_MAX = 10;
// The name bonus of a query aligned in one run inside the name: from the
// name's first character to its end, to the dot before an extension, or
// further; or from a later character of the name. A folder (kind 1) earns
// KIND_STEP more than a file with the same name bonus.
constexpr int32_t NAME_WHOLE = 1300;
constexpr int32_t NAME_TO_DOT = 850;
constexpr int32_t NAME_FROM_START = 700;
constexpr int32_t NAME_INSIDE = 300;
constexpr int32_t KIND_STEP = 4;
// A known modification time younger than `below` seconds earns `bonus`.
struct RecencyStep {
    uint32_t below;
    int32_t bonus;
};
constexpr RecencyStep RECENCY[] = {{86401, 12}, {604801, 8}, {2592001, 4}};
// A point off per LENGTH_STEP characters, at most LENGTH_MAX, and
// DEPTH_STEP per component.
constexpr uint32_t LENGTH_STEP = 8;
constexpr uint32_t LENGTH_MAX = 40;
constexpr int32_t DEPTH_STEP = 3;
// The picked paths, most recent first.
constexpr int32_t PICKED_FIRST = 160;
constexpr int32_t PICKED_STEP = 2;

struct AsciiTables {
    char32_t fold[128];   // mention_fold_char
    char32_t exact[128];  // the variant entry, or the character itself
};

constexpr AsciiTables make_ascii_tables() {
    AsciiTables t{};
    for (char32_t c = 0; c < 128; ++c) {
        t.fold[c] = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
        t.exact[c] = c;
    }
    t.fold[0x5C] = '/';
    t.exact[0x5C] = '/';
    return t;
}

inline constexpr AsciiTables ASCII = make_ascii_tables();

inline bool ascii_matches(const QueryItem& item, unsigned char b) {
    return ASCII.fold[b] == item.fold && (item.exact == FOLD_NONE || ASCII.exact[b] == item.exact);
}

// Decodes one character; ASCII and two-byte characters without a call.
inline char32_t decode(std::string_view text, size_t& pos) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
        ++pos;
        return b;
    }
    if (b >= 0xC2 && b < 0xE0 && pos + 1 < text.size()) {
        auto n = static_cast<unsigned char>(text[pos + 1]);
        if ((n & 0xC0) == 0x80) {
            pos += 2;
            return (char32_t(b & 0x1F) << 6) | (n & 0x3F);
        }
    }
    return core::next_code_point(text, pos);
}

// The folds of every character below TABLE_END (Latin, Greek, Cyrillic,
// Hebrew, Arabic and Persian letters), worked out once at start-up.
inline constexpr char32_t TABLE_END = 0x800;
extern const std::array<char32_t, TABLE_END> FOLD_TABLE;
char32_t fold_uncached(char32_t c);
inline char32_t fold(char32_t c) { return c < TABLE_END ? FOLD_TABLE[c] : fold_uncached(c); }

// The boundary bonus of a character after `prev` (FOLD_NONE: none).
int32_t boundary_after(char32_t prev, char32_t cur);

inline int32_t recency_bonus(uint32_t mtime, uint32_t now) {
    if (mtime == 0) return 0;
    const uint32_t age = mtime > now ? 0 : now - mtime;
    for (const auto& step : RECENCY)
        if (age < step.below) return step.bonus;
    return 0;
}

// The terms of the path as a whole: its length in characters and depth.
inline int32_t length_and_depth(uint32_t chars, uint8_t depth) {
    return -static_cast<int32_t>(std::min(chars / LENGTH_STEP, LENGTH_MAX)) - DEPTH_STEP * static_cast<int32_t>(depth);
}

// Steps 4 to 12 of the scoring for a text of ASCII characters only, whose
// greedy pass ended on byte `end`: no character folds to nothing. The
// aligned positions go to `at`.
ScoreResult score_ascii(const EntryView& entry, uint64_t index, size_t start, std::string_view text, uint32_t end,
                        const FoldedQuery& query, const ScoreContext& context, std::vector<uint32_t>& at);

}  // namespace mention::detail
