#pragma once
// What the full scorer (score.cpp) and the search's first pass over bytes
// (first_pass.cpp) share: the score's weights, the ASCII tables, decoding
// and folding, and the terms of a score. For those two files alone.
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

constexpr char32_t ZWNJ = 0x200C;

// Letters by the Unicode properties, from U+0080 up.
bool is_upper_longer(char32_t c);
bool is_lower_longer(char32_t c);
bool is_letter_longer(char32_t c);
inline bool is_upper(char32_t c) { return c < 0x80 ? c >= 'A' && c <= 'Z' : is_upper_longer(c); }
inline bool is_lower(char32_t c) { return c < 0x80 ? c >= 'a' && c <= 'z' : is_lower_longer(c); }
inline bool is_letter(char32_t c) {
    return c < 0x80 ? (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') : is_letter_longer(c);
}

// The boundary bonus of a character after `prev` (FOLD_NONE: none).
inline int32_t boundary_after(char32_t prev, char32_t cur) {
    if (prev == FOLD_NONE || prev == '/') return BOUNDARY_START;
    if (prev == ' ' || prev == '-' || prev == '.' || prev == '_' || prev == ZWNJ) return BOUNDARY_SEPARATOR;
    if (is_lower(prev) && is_upper(cur)) return BOUNDARY_CAMEL;
    return is_letter(prev) == is_letter(cur) ? BOUNDARY_SAME : BOUNDARY_CHANGE;
}

inline int32_t gap_penalty(uint32_t passed_over) {
    return GAP_STEP * static_cast<int32_t>(std::min(passed_over, GAP_MAX));
}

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

inline int32_t picked_bonus(const ScoreContext& context, uint64_t index) {
    const auto& bonuses = context.picked_bonuses;
    auto it = std::lower_bound(bonuses.begin(), bonuses.end(), index,
                               [](const std::pair<uint64_t, int32_t>& b, uint64_t i) { return b.first < i; });
    return it != bonuses.end() && it->first == index ? it->second : 0;
}

// What the entry earns beside its alignment (recency, length, depth and
// picked bonus), for a matched text of n characters.
inline int32_t entry_terms(const EntryView& entry, uint64_t index, uint32_t n, const ScoreContext& context) {
    return recency_bonus(entry.mtime, context.now) + length_and_depth(n, entry.depth) + picked_bonus(context, index);
}

// The terms of the aligned positions `at`, with the name from character h;
// `boundary(p)` is the boundary bonus at p, `passed_over(a, b)` the
// characters with a fold between a and b. `contiguous` tells whether no
// such character lies between two aligned ones.
template <class Boundary, class PassedOver>
inline int32_t alignment_terms(const std::vector<uint32_t>& at, uint32_t h, Boundary boundary, PassedOver passed_over,
                               bool& contiguous) {
    int32_t w = 0;
    contiguous = true;
    for (size_t i = 0; i < at.size(); ++i) {
        const uint32_t p = at[i];
        w += boundary(p);
        if (p >= h) w += IN_NAME;
        if (i == 0) {
            if (p >= h) w -= gap_penalty(p - h);
        } else if (const uint32_t gap = passed_over(at[i - 1], p); gap == 0) {
            w += CONSECUTIVE;
        } else {
            w -= gap_penalty(gap);
            contiguous = false;
        }
    }
    return w;
}

// The name bonus of a contiguous alignment from `first` to `last` in the
// name: the name's first and last characters with a fold are `name_first`
// and `name_last`; `dot_after` tells whether a "." follows.
inline int32_t name_bonus(uint32_t first, uint32_t last, uint32_t name_first, uint32_t name_last, bool dot_after,
                          uint8_t kind) {
    if (first != name_first) return NAME_INSIDE;
    const int32_t bonus = last == name_last ? NAME_WHOLE : dot_after ? NAME_TO_DOT : NAME_FROM_START;
    return bonus + KIND_STEP * static_cast<int32_t>(kind);
}

}  // namespace mention::detail
