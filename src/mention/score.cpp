/*
 * Folds characters and whole queries, then scores one indexed path against a folded query.
 * mention_fold_query turns the typed text into items, with an exact form on upper-case characters
 * when smart case applies. mention_score_path first checks cheaply that the items occur in order.
 * Only then does it fill the caller's scratch with each character and its fold, pick one
 * alignment, and add the alignment terms, a name bonus and the entry terms. Folds below TABLE_END
 * are read from FOLD_TABLE, which fold_uncached fills once during static initialisation; every
 * other character is folded on each call.
 */
#include "mention/score.h"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>

#include "core/text.h"
#include "core/unicode.h"
#include "mention/score_internal.h"

namespace mention {

using namespace detail;

namespace {

// The variant entry of a path character, or the character itself.
inline char32_t exact_form(char32_t c) {
    char32_t v = mention_variant_fold(c);
    return v == FOLD_NONE ? c : v;
}

// The character before position p, found by passing back over characters
// that fold to nothing; a zero-width non-joiner stops there and counts.
int32_t boundary_bonus(const ScoreScratch& s, uint32_t p) {
    // Walks back from p - 1, passing over characters that fold to nothing except a zero-width
    // non-joiner; with nothing left, the previous character is FOLD_NONE and the start bonus
    // applies. Example: at "B" in "a", a mark, "B", the mark is passed over, so the lower "a"
    // before the upper "B" gives BOUNDARY_CAMEL.
    for (uint32_t i = p; i-- > 0;)
        if (s.chars[i] == ZWNJ || s.folds[i] != FOLD_EMPTY) return boundary_after(s.chars[i], s.chars[p]);
    return boundary_after(FOLD_NONE, s.chars[p]);
}

}  // namespace

bool detail::is_upper_longer(char32_t c) {
    return c >= 0xC0 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool detail::is_lower_longer(char32_t c) {
    return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool detail::is_letter_longer(char32_t c) { return c >= 0xAA && core::unicode::is_alphabetic(c); }

char32_t mention_variant_fold(char32_t c) {
    switch (c) {
        case 0x005C: return '/';
        case 0x0623:
        case 0x0625:
        case 0x0671: return 0x0627;
        case 0x0626:
        case 0x0649:
        case 0x064A: return 0x06CC;
        case 0x0629:
        case 0x06C0: return 0x0647;
        case 0x0643: return 0x06A9;
        case 0x0640:
        case 0x0670: return FOLD_EMPTY;
        case 0x200C:
        case 0x200D:
        case 0x200E:
        case 0x200F: return FOLD_EMPTY;
        default: break;
    }
    if (c >= 0x0300 && c <= 0x036F) return FOLD_EMPTY;
    if (c >= 0x064B && c <= 0x065F) return FOLD_EMPTY;
    // Digits map by offset from the range's start, so 0x0663 folds to '3'.
    if (c >= 0x0660 && c <= 0x0669) return U'0' + (c - 0x0660);
    if (c >= 0x06F0 && c <= 0x06F9) return U'0' + (c - 0x06F0);
    return FOLD_NONE;
}

namespace detail {

char32_t fold_uncached(char32_t c) {
    // ASCII is lower-cased inline, but the backslash goes through the variant table so that it
    // becomes '/'. Variant entries win over lower-casing.
    if (c < 0x80 && c != 0x5C) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    char32_t v = mention_variant_fold(c);
    if (v != FOLD_NONE) return v;
    // The first character of the full lower-case mapping; the only
    // unconditional multi-character lower-casing (U+0130) starts with its
    // simple mapping.
    return core::unicode::simple_lower(c);
}

const std::array<char32_t, TABLE_END> FOLD_TABLE = [] {
    std::array<char32_t, TABLE_END> t{};
    for (char32_t c = 0; c < TABLE_END; ++c) t[c] = fold_uncached(c);
    return t;
}();

}  // namespace detail

char32_t mention_fold_char(char32_t c) { return fold(c); }

FoldedQuery mention_fold_query(std::string_view text) {
    // Smart case is decided over the whole text first: one upper-case character makes every
    // upper-case item exact. Characters that fold to nothing add no item, so "Ab" gives {a, exact
    // A} and {b}, while a query of marks alone gives an empty query.
    bool sensitive = false;
    for (size_t pos = 0; pos < text.size();)
        if (is_upper(decode(text, pos))) {
            sensitive = true;
            break;
        }
    FoldedQuery out;
    for (size_t pos = 0; pos < text.size();) {
        char32_t c = decode(text, pos);
        char32_t f = fold(c);
        if (f == FOLD_EMPTY) continue;
        QueryItem item{f, FOLD_NONE};
        if (sensitive && is_upper(c)) item.exact = exact_form(c);
        out.push_back(item);
    }
    return out;
}

bool mention_char_matches(const QueryItem& item, char32_t path_char, char32_t path_fold) {
    if (path_fold != item.fold) return false;
    return item.exact == FOLD_NONE || exact_form(path_char) == item.exact;
}

namespace {

// Whether the items match in order, each at its first chance.
bool matches_in_order(std::string_view text, const FoldedQuery& query) {
    // Greedy first-chance matching is enough to tell whether any in-order match exists; ASCII
    // bytes are checked through the table without decoding.
    size_t k = 0;
    for (size_t pos = 0; pos < text.size() && k < query.size();) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            ++pos;
            if (ascii_matches(query[k], b)) ++k;
            continue;
        }
        const char32_t c = decode(text, pos);
        const char32_t f = fold(c);
        if (f != FOLD_EMPTY && mention_char_matches(query[k], c, f)) ++k;
    }
    return k == query.size();
}

// The text's characters and folds into the scratch; returns the character
// the name starts at (`name_offset` in bytes; SIZE_MAX: the whole text is
// the name).
uint32_t fill_scratch(std::string_view text, size_t name_offset, ScoreScratch& scratch) {
    scratch.chars.clear();
    scratch.folds.clear();
    scratch.positions.clear();
    uint32_t h = 0;
    bool h_found = name_offset == SIZE_MAX;
    for (size_t pos = 0; pos < text.size();) {
        if (!h_found && pos >= name_offset) {
            h = static_cast<uint32_t>(scratch.chars.size());
            h_found = true;
        }
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            ++pos;
            scratch.chars.push_back(b);
            scratch.folds.push_back(ASCII.fold[b]);
            continue;
        }
        const char32_t c = decode(text, pos);
        scratch.chars.push_back(c);
        scratch.folds.push_back(fold(c));
    }
    return h_found ? h : static_cast<uint32_t>(scratch.chars.size());
}

// Of the alignments that end earliest, the one that starts latest, into
// `scratch.positions`.
void align(const FoldedQuery& query, ScoreScratch& scratch) {
    // The forward pass finds the earliest character at which the last item can match. The backward
    // pass from there gives each item the latest match before the next item's. Example: "ab" in
    // "aab" ends at 2, and the backward pass takes 2 then 1, giving the run {1, 2} rather than {0,
    // 2}. This relies on matches_in_order having succeeded; otherwise end stays 0.
    const auto& chars = scratch.chars;
    const auto& folds = scratch.folds;
    const size_t q = query.size();
    auto matches = [&](size_t k, uint32_t p) {
        return folds[p] != FOLD_EMPTY && mention_char_matches(query[k], chars[p], folds[p]);
    };
    uint32_t end = 0;
    for (uint32_t p = 0, k = 0; p < chars.size(); ++p) {
        if (!matches(k, p)) continue;
        if (k + 1 == q) {
            end = p;
            break;
        }
        ++k;
    }
    scratch.positions.resize(q);
    size_t k = q;
    for (uint32_t p = end + 1; p-- > 0 && k > 0;)
        if (matches(k - 1, p)) scratch.positions[--k] = p;
}

}  // namespace

ScoreResult mention_score_path(const EntryView& entry, uint64_t index, size_t start, const FoldedQuery& query,
                               const ScoreContext& context, ScoreScratch& scratch) {
    const size_t q = query.size();
    if (q == 0 || start > entry.path.size()) return {};
    const std::string_view text = entry.path.substr(start);
    // Most paths fail before anything is stored.
    if (text.size() < q || !matches_in_order(text, query)) return {};

    // A name that starts before `start` passes SIZE_MAX, so h is 0 and every character counts as
    // in the name.
    const uint32_t h = fill_scratch(text, entry.name_start >= start ? entry.name_start - start : SIZE_MAX, scratch);
    align(query, scratch);
    const auto& folds = scratch.folds;
    const auto& at = scratch.positions;
    const uint32_t n = static_cast<uint32_t>(scratch.chars.size());

    auto boundary = [&](uint32_t p) { return boundary_bonus(scratch, p); };
    auto passed_over = [&](uint32_t a, uint32_t b) {
        return static_cast<uint32_t>(
            std::count_if(folds.begin() + a + 1, folds.begin() + b, [](char32_t f) { return f != FOLD_EMPTY; }));
    };
    bool contiguous = false;
    int32_t w = alignment_terms(at, h, boundary, passed_over, contiguous);
    // The name bonus needs the first aligned character in the name and no folded character between
    // aligned ones; name_first and name_end skip dropped characters at the name's edges. Example:
    // "main" in "src/main.rs" gives h = 4, positions 4 to 7, and a "." at 8, so a file earns
    // NAME_TO_DOT (850) on top of alignment terms of 186.
    if (at[0] >= h && contiguous) {
        uint32_t name_first = h;
        while (name_first < n && folds[name_first] == FOLD_EMPTY) ++name_first;
        uint32_t name_end = n;
        while (name_end > h && folds[name_end - 1] == FOLD_EMPTY) --name_end;
        const uint32_t last = at[q - 1];
        w += name_bonus(at[0], last, name_first, name_end - 1, last + 1 < n && scratch.chars[last + 1] == '.',
                        entry.kind);
    }
    return {true, w + entry_terms(entry, index, n, context)};
}

// Example: position 0 gives 160 and position 3 gives 154.
int32_t mention_picked_bonus(size_t position) { return PICKED_FIRST - PICKED_STEP * static_cast<int32_t>(position); }

}  // namespace mention
