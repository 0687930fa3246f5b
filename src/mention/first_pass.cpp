// The search's first pass over a path's bytes: the byte tables of a query,
// the bound a path cannot score above, and the score of a path without
// its matched positions. Most paths of a large index are ruled out here
// without a character being decoded.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "mention/score.h"
#include "mention/score_internal.h"

namespace mention::detail {

uint32_t mention_query_mask(const FoldedQuery& query) {
    uint32_t mask = 0;
    for (const auto& item : query) mask |= mention_char_bit(item.fold);
    return mask;
}

bool mention_query_needs_upper(const FoldedQuery& query) {
    return std::any_of(query.begin(), query.end(),
                       [](const QueryItem& item) { return item.exact >= 'A' && item.exact <= 'Z'; });
}

namespace {

// The characters from U+0800 up whose fold lies below U+0800 (the Kelvin
// sign folds to k, the Ohm sign to omega), as the Unicode data of today
// has them; a test holds the list to the fold of every character.
constexpr char32_t LONGER_TO_SHORT[] = {0x1E9E, 0x2126, 0x212A, 0x212B, 0x2C62, 0x2C64, 0x2C6D, 0x2C6E,
                                        0x2C6F, 0x2C70, 0x2C7E, 0x2C7F, 0xA78D, 0xA7AA, 0xA7AB, 0xA7AC,
                                        0xA7AD, 0xA7AE, 0xA7B0, 0xA7B1, 0xA7B2, 0xA7C5};

// For each fold below TABLE_END, the characters from U+0080 up that fold
// to it, worked out once.
const std::array<std::vector<char32_t>, TABLE_END>& longer_sources() {
    static const auto sources = [] {
        auto t = std::make_unique<std::array<std::vector<char32_t>, TABLE_END>>();
        for (char32_t c = 0x80; c < TABLE_END; ++c)
            if (FOLD_TABLE[c] < TABLE_END) (*t)[FOLD_TABLE[c]].push_back(c);
        for (char32_t c : LONGER_TO_SHORT) (*t)[fold(c)].push_back(c);
        return t;
    }();
    return *sources;
}

unsigned first_byte(char32_t c) {
    return c < 0x800 ? 0xC0 | (c >> 6) : c < 0x10000 ? 0xE0 | (c >> 12) : 0xF0 | (c >> 18);
}

// Marks 2 the bytes from 0x80 up that may begin a character matching
// `item`; the others stay 0. Every byte is read when the item's fold lies
// past TABLE_END. A byte that begins no valid character decodes alone to
// U+FFFD, and so does one that continues a character.
void mark_longer_characters(const QueryItem& item, std::array<uint8_t, 256>& table) {
    if (item.fold >= TABLE_END) {
        std::fill(table.begin() + 0x80, table.end(), 2);
        return;
    }
    for (char32_t c : longer_sources()[item.fold])
        if (mention_char_matches(item, c, fold(c))) table[first_byte(c)] = 2;
}

}  // namespace

ByteMatcher mention_byte_matcher(const FoldedQuery& query) {
    constexpr uint64_t ONES = 0x0101010101010101ull;
    ByteMatcher m;
    m.items.resize(query.size());
    m.words.resize(query.size());
    for (size_t k = 0; k < query.size(); ++k) {
        std::vector<unsigned> matching;
        m.items[k].fill(0);
        for (unsigned b = 0; b < 0x80; ++b)
            if (ascii_matches(query[k], static_cast<unsigned char>(b))) {
                m.items[k][b] = 1;
                matching.push_back(b);
            }
        mark_longer_characters(query[k], m.items[k]);
        auto& w = m.words[k];
        w.any = !matching.empty();
        w.ascii_only = std::none_of(m.items[k].begin() + 0x80, m.items[k].end(), [](uint8_t v) { return v != 0; });
        if (matching.size() == 1) {
            w.first = w.second = ONES * matching[0];
        } else if (matching.size() == 2 && matching[1] == (matching[0] | 0x20) && matching[0] >= 'A' &&
                   matching[0] <= 'Z') {
            // A letter in either case.
            w.fold_bits = ONES * 0x20;
            w.first = w.second = ONES * matching[1];
        } else if (matching.size() == 2) {
            w.first = ONES * matching[0];
            w.second = ONES * matching[1];
        } else if (!matching.empty()) {
            w.exact = false;
        }
    }
    return m;
}

namespace {

constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;

// The high bit of the lowest byte of `x` that is zero is set (higher bytes
// may show false ones, so only the lowest counts).
inline uint64_t zero_bytes(uint64_t x) { return (x - 0x0101010101010101ull) & ~x & HIGH_BITS; }

inline uint64_t load8(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

bool is_ascii(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t pos = 0;
    for (; pos + 8 <= text.size(); pos += 8)
        if (load8(bytes + pos) & HIGH_BITS) return false;
    for (; pos < text.size(); ++pos)
        if (bytes[pos] >= 0x80) return false;
    return true;
}

// The most the aligned characters and the name bonus can earn when the
// alignment is the run of the name's first characters, or none when it
// cannot be. That run needs each of them, with a non-empty fold, to match
// the query's item in turn; when they and the character after them are
// ASCII, it earns exactly what is worked out here.
std::optional<int32_t> name_start_bound(std::string_view name, const FoldedQuery& query, const ByteMatcher& matcher,
                                        uint8_t kind) {
    const size_t q = query.size();
    constexpr int32_t MOST = BOUNDARY_START + IN_NAME;
    const int32_t any_start = MOST + (MOST + CONSECUTIVE) * static_cast<int32_t>(q - 1) + NAME_WHOLE + KIND_STEP;
    bool ascii = true;
    size_t pos = 0;
    for (size_t k = 0; k < q; ++k) {
        if (pos == name.size()) return std::nullopt;
        const auto b = static_cast<unsigned char>(name[pos]);
        if (b < 0x80) {
            if (matcher.items[k][b] == 0) return std::nullopt;
            ++pos;
            continue;
        }
        ascii = false;
        const char32_t c = decode(name, pos);
        const char32_t f = fold(c);
        // A character that folds to nothing is passed over by the scorer.
        if (f == FOLD_EMPTY) return any_start;
        if (!mention_char_matches(query[k], c, f)) return std::nullopt;
    }
    if (!ascii || (q < name.size() && static_cast<unsigned char>(name[q]) >= 0x80)) return any_start;
    // After "/" or at the text's start.
    int32_t run = MOST;
    for (size_t k = 1; k < q; ++k)
        run += boundary_after(static_cast<unsigned char>(name[k - 1]), static_cast<unsigned char>(name[k])) + IN_NAME +
               CONSECUTIVE;
    run += q == name.size() ? NAME_WHOLE : name[q] == '.' ? NAME_TO_DOT : NAME_FROM_START;
    return run + KIND_STEP * static_cast<int32_t>(kind);
}

// Whether a run of the name's characters may match the query's items in
// turn, which NAME_INSIDE needs; a name beyond ASCII is not read.
bool name_may_hold_run(std::string_view name, const FoldedQuery& query, const ByteMatcher& matcher) {
    const size_t q = query.size();
    if (!is_ascii(name)) return true;
    for (size_t p = 0; p + q <= name.size(); ++p) {
        size_t k = 0;
        while (k < q && matcher.items[k][static_cast<unsigned char>(name[p + k])] == 1) ++k;
        if (k == q) return true;
    }
    return false;
}

}  // namespace

bool mention_may_score_above(const EntryView& entry, size_t start, const FoldedQuery& query, const ByteMatcher& matcher,
                             const ScoreContext& context, int32_t picked_bonus, int32_t floor) {
    const size_t bytes = entry.path.size() - std::min(start, entry.path.size());
    const std::string_view name =
        entry.path.substr(std::min(std::max<size_t>(entry.name_start, start), entry.path.size()));
    // A character takes at most four bytes.
    const uint32_t least_chars = static_cast<uint32_t>((bytes + 3) / 4);
    const int64_t terms =
        recency_bonus(entry.mtime, context.now) + length_and_depth(least_chars, entry.depth) + picked_bonus;
    // Every aligned character earns at most the start's boundary bonus and
    // IN_NAME, every one after the first also CONSECUTIVE; an alignment
    // that is not the name's first characters earns NAME_INSIDE at most.
    constexpr int32_t MOST = BOUNDARY_START + IN_NAME;
    const int64_t per_character = MOST + (MOST + CONSECUTIVE) * static_cast<int64_t>(query.size() - 1);
    const auto at_start = name_start_bound(name, query, matcher, entry.kind);
    if (std::max<int64_t>(per_character, at_start.value_or(0)) + terms > floor) return true;
    if (per_character + NAME_INSIDE + terms <= floor) return false;
    return name_may_hold_run(name, query, matcher);
}

namespace {

// The greedy pass on bytes: the byte after the last item's match, or 0
// when not every item matches. A longer character is decoded only where
// the table says it may match.
size_t greedy_pass(std::string_view text, const FoldedQuery& query, const ByteMatcher& matcher) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t pos = 0;
    for (size_t k = 0; k < query.size(); ++k, ++pos) {
        const auto& table = matcher.items[k];
        // Eight bytes at a time while there are eight; a longer character
        // that may match or the tail goes byte by byte.
        if (const auto& w = matcher.words[k]; w.exact) {
            while (pos + 8 <= size) {
                const uint64_t word = load8(bytes + pos);
                if ((word & HIGH_BITS) && !w.ascii_only) break;
                if (w.any) {
                    const uint64_t folded = word | w.fold_bits;
                    const uint64_t hits = zero_bytes(folded ^ w.first) | zero_bytes(folded ^ w.second);
                    if (hits) {
                        pos += static_cast<size_t>(std::countr_zero(hits)) / 8;
                        break;
                    }
                }
                pos += 8;
            }
        }
        for (;; ++pos) {
            if (pos == size) return 0;
            const uint8_t m = table[bytes[pos]];
            if (m == 1) break;
            if (m == 2) {
                size_t next = pos;
                const char32_t c = decode(text, next);
                const char32_t f = fold(c);
                pos = next - 1;  // on the character's last byte
                if (f != FOLD_EMPTY && mention_char_matches(query[k], c, f)) break;
            }
        }
    }
    return pos;
}

// The score of a text of ASCII characters only, whose greedy pass ended on
// byte `end`: no character folds to nothing. The aligned positions go to
// `at`.
ScoreResult score_ascii(const EntryView& entry, uint64_t index, size_t start, std::string_view text, uint32_t end,
                        const FoldedQuery& query, const ScoreContext& context, std::vector<uint32_t>& at) {
    const size_t q = query.size();
    const uint32_t n = static_cast<uint32_t>(text.size());
    const uint32_t h = entry.name_start >= start ? static_cast<uint32_t>(std::min<size_t>(entry.name_start - start, n))
                                                 : 0;
    at.resize(q);
    size_t k = q;
    for (uint32_t p = end + 1; p-- > 0 && k > 0;)
        if (ascii_matches(query[k - 1], static_cast<unsigned char>(text[p]))) at[--k] = p;

    auto boundary = [&](uint32_t p) {
        return boundary_after(p == 0 ? FOLD_NONE : static_cast<unsigned char>(text[p - 1]),
                              static_cast<unsigned char>(text[p]));
    };
    auto passed_over = [](uint32_t a, uint32_t b) { return b - a - 1; };
    bool contiguous = false;
    int32_t w = alignment_terms(at, h, boundary, passed_over, contiguous);
    if (at[0] >= h && contiguous) {
        const uint32_t last = at[q - 1];
        w += name_bonus(at[0], last, h, n - 1, last + 1 < n && text[last + 1] == '.', entry.kind);
    }
    return {true, w + entry_terms(entry, index, n, context)};
}

}  // namespace

ScoreResult mention_score_only(const EntryView& entry, uint64_t index, size_t start, const FoldedQuery& query,
                               const ByteMatcher& matcher, const ScoreContext& context, ScoreScratch& scratch) {
    const size_t q = query.size();
    if (q == 0 || start > entry.path.size()) return {};
    const std::string_view text = entry.path.substr(start);
    if (text.size() < q) return {};
    const size_t end = greedy_pass(text, query, matcher);
    if (end == 0) return {};
    // Only a path of ASCII characters is scored from its bytes.
    if (!is_ascii(text)) return mention_score_path(entry, index, start, query, context, scratch);
    return score_ascii(entry, index, start, text, static_cast<uint32_t>(end - 1), query, context, scratch.positions);
}

}  // namespace mention::detail
