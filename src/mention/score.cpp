#include "mention/score.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <unicode/uchar.h>

#include "core/text.h"
#include "core/unicode.h"

namespace mention {

namespace {

constexpr char32_t ZWNJ = 0x200C;

// The name bonus of a query aligned in one run inside the name: from the
// name's first character to its end, to the dot before an extension, or
// further; or from a later character of the name. A folder (kind 1) earns
// KIND_STEP more than a file with the same name bonus.
constexpr int32_t NAME_WHOLE = 1300;
constexpr int32_t NAME_TO_DOT = 850;
constexpr int32_t NAME_FROM_START = 700;
constexpr int32_t NAME_INSIDE = 300;
constexpr int32_t KIND_STEP = 4;

struct AsciiTables {
    char32_t fold[128];   // mention_fold_char
    char32_t exact[128];  // the variant entry, or the character itself
    bool letter[128], lower[128], upper[128];
};

constexpr AsciiTables make_ascii_tables() {
    AsciiTables t{};
    for (char32_t c = 0; c < 128; ++c) {
        t.upper[c] = c >= 'A' && c <= 'Z';
        t.lower[c] = c >= 'a' && c <= 'z';
        t.letter[c] = t.upper[c] || t.lower[c];
        t.fold[c] = t.upper[c] ? c - 'A' + 'a' : c;
        t.exact[c] = c;
    }
    t.fold[0x5C] = '/';
    t.exact[0x5C] = '/';
    return t;
}

constexpr AsciiTables ASCII = make_ascii_tables();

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

bool is_upper(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return c >= 0xC0 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lower(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return c >= 0xAA && core::unicode::is_alphabetic(c);
}

// The variant entry of a path character, or the character itself.
inline char32_t exact_form(char32_t c) {
    char32_t v = mention_variant_fold(c);
    return v == FOLD_NONE ? c : v;
}

int32_t boundary_bonus(const ScoreScratch& s, uint32_t p) {
    char32_t prev = FOLD_NONE;
    for (uint32_t i = p; i-- > 0;) {
        if (s.chars[i] == ZWNJ || s.folds[i] != FOLD_EMPTY) {
            prev = s.chars[i];
            break;
        }
    }
    if (prev == FOLD_NONE) return 46;
    if (prev == ' ' || prev == '-' || prev == '.' || prev == '_') return 40;
    if (prev == '/') return 46;
    if (prev == ZWNJ) return 40;
    const char32_t cur = s.chars[p];
    if (is_lower(prev) && is_upper(cur)) return 36;
    return is_letter(prev) == is_letter(cur) ? 16 : 28;
}

int32_t recency_bonus(uint32_t mtime, uint32_t now) {
    if (mtime == 0) return 0;
    uint32_t age = mtime > now ? 0 : now - mtime;
    if (age < 86401) return 12;
    if (age < 604801) return 8;
    if (age < 2592001) return 4;
    return 0;
}

}  // namespace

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
    if (c >= 0x0660 && c <= 0x0669) return U'0' + (c - 0x0660);
    if (c >= 0x06F0 && c <= 0x06F9) return U'0' + (c - 0x06F0);
    return FOLD_NONE;
}

namespace {

char32_t fold_uncached(char32_t c) {
    if (c < 0x80 && c != 0x5C) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    char32_t v = mention_variant_fold(c);
    if (v != FOLD_NONE) return v;
    // The first character of the full lower-case mapping; the only
    // unconditional multi-character lower-casing (U+0130) starts with its
    // simple mapping.
    return core::unicode::simple_lower(c);
}

// The folds of every character below U+0800 (Latin, Greek, Cyrillic,
// Hebrew, Arabic and Persian letters), worked out once at start-up.
constexpr char32_t TABLE_END = 0x800;
const std::array<char32_t, TABLE_END> FOLD_TABLE = [] {
    std::array<char32_t, TABLE_END> t{};
    for (char32_t c = 0; c < TABLE_END; ++c) t[c] = fold_uncached(c);
    return t;
}();

inline char32_t fold(char32_t c) { return c < TABLE_END ? FOLD_TABLE[c] : fold_uncached(c); }

}  // namespace

char32_t mention_fold_char(char32_t c) { return fold(c); }

FoldedQuery mention_fold_query(std::string_view text) {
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

namespace {

int32_t recency_and_length(const EntryView& entry, uint64_t index, uint32_t n, const ScoreContext& context) {
    int32_t score = recency_bonus(entry.mtime, context.now) - static_cast<int32_t>(std::min<uint32_t>(n / 8, 40)) -
                    3 * static_cast<int32_t>(entry.depth);
    const auto& bonuses = context.picked_bonuses;
    auto it = std::lower_bound(bonuses.begin(), bonuses.end(), index,
                               [](const std::pair<uint64_t, int32_t>& b, uint64_t i) { return b.first < i; });
    if (it != bonuses.end() && it->first == index) score += it->second;
    return score;
}

// The boundary bonus of an ASCII path, where no character folds to nothing.
int32_t ascii_boundary_bonus(std::string_view text, uint32_t p) {
    if (p == 0) return 46;
    const auto prev = static_cast<unsigned char>(text[p - 1]);
    if (prev == ' ' || prev == '-' || prev == '.' || prev == '_') return 40;
    if (prev == '/') return 46;
    const auto cur = static_cast<unsigned char>(text[p]);
    if (ASCII.lower[prev] && ASCII.upper[cur]) return 36;
    return ASCII.letter[prev] == ASCII.letter[cur] ? 16 : 28;
}

// Steps 4 to 12 of the scoring for a text of ASCII characters only, whose
// forward alignment ends at `end`.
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

    int32_t w = 0;
    bool contiguous = true;
    for (size_t i = 0; i < q; ++i) {
        const uint32_t p = at[i];
        w += ascii_boundary_bonus(text, p);
        if (p >= h) w += 8;
        if (i == 0) {
            if (p >= h) w -= 2 * static_cast<int32_t>(std::min<uint32_t>(p - h, 10));
        } else if (const uint32_t gap = p - at[i - 1] - 1; gap == 0) {
            w += 20;
        } else {
            w -= 2 * static_cast<int32_t>(std::min<uint32_t>(gap, 10));
            contiguous = false;
        }
    }
    if (at[0] >= h && contiguous) {
        if (at[0] == h) {
            const uint32_t last = at[q - 1];
            if (last + 1 == n)
                w += NAME_WHOLE;
            else if (text[last + 1] == '.')
                w += NAME_TO_DOT;
            else
                w += NAME_FROM_START;
            w += KIND_STEP * static_cast<int32_t>(entry.kind);
        } else {
            w += NAME_INSIDE;
        }
    }
    return {true, w + recency_and_length(entry, index, n, context)};
}

}  // namespace

namespace detail {

uint16_t mention_query_mask(const FoldedQuery& query) {
    uint16_t mask = 0;
    for (const auto& item : query) mask |= mention_char_bit(item.fold);
    return mask;
}

namespace {

// The characters from U+0800 up whose fold lies below U+0800 (the Kelvin
// sign folds to k, the Ohm sign to omega), as the Unicode data of today
// has them; a test holds the list to the fold of every character.
constexpr char32_t LONGER_TO_SHORT[] = {0x1E9E, 0x2126, 0x212A, 0x212B, 0x2C62, 0x2C64, 0x2C6D, 0x2C6E,
                                        0x2C6F, 0x2C70, 0x2C7E, 0x2C7F, 0xA78D, 0xA7AA, 0xA7AB, 0xA7AC,
                                        0xA7AD, 0xA7AE, 0xA7B0, 0xA7B1, 0xA7B2, 0xA7C5};

// Whether a byte from 0x80 up may begin a character that matches `item`
// (2) or cannot (0). A byte that begins no valid character decodes alone
// to U+FFFD; so does a byte that continues one.
uint8_t longer_character_byte(const QueryItem& item, unsigned b) {
    if (item.fold >= TABLE_END) return 2;
    if (b >= 0xC2 && b < 0xE0) {
        const char32_t first = static_cast<char32_t>(b & 0x1F) << 6;
        for (char32_t c = first; c < first + 64; ++c)
            if (mention_char_matches(item, c, fold(c))) return 2;
        return 0;
    }
    for (char32_t c : LONGER_TO_SHORT) {
        const unsigned lead = c < 0x10000 ? 0xE0 | (c >> 12) : 0xF0 | (c >> 18);
        if (lead == b && mention_char_matches(item, c, fold(c))) return 2;
    }
    return 0;
}

}  // namespace

ByteMatcher mention_byte_matcher(const FoldedQuery& query) {
    constexpr uint64_t ONES = 0x0101010101010101ull;
    ByteMatcher m;
    m.items.resize(query.size());
    m.words.resize(query.size());
    for (size_t k = 0; k < query.size(); ++k) {
        std::vector<unsigned> matching;
        for (unsigned b = 0; b < 256; ++b) {
            const bool match = b < 0x80 && ascii_matches(query[k], static_cast<unsigned char>(b));
            m.items[k][b] = b >= 0x80 ? longer_character_byte(query[k], b) : match ? 1 : 0;
            if (match) matching.push_back(b);
        }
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

}  // namespace

namespace {

// Whether the name may begin with the query, which every name bonus above
// NAME_INSIDE needs: false only when one of its first characters, each
// with a non-empty fold, does not match the query's item in turn, or the
// name is shorter than the query.
bool name_may_start(std::string_view name, const FoldedQuery& query, const ByteMatcher& matcher) {
    size_t pos = 0;
    for (size_t k = 0; k < query.size(); ++k) {
        if (pos == name.size()) return false;
        const auto b = static_cast<unsigned char>(name[pos]);
        if (b < 0x80) {
            if (matcher.items[k][b] == 0) return false;
            ++pos;
            continue;
        }
        const char32_t c = decode(name, pos);
        const char32_t f = fold(c);
        // A character that folds to nothing is passed over by the scorer.
        if (f == FOLD_EMPTY) return true;
        if (!mention_char_matches(query[k], c, f)) return false;
    }
    return true;
}

}  // namespace

int32_t mention_score_bound(const EntryView& entry, size_t start, const FoldedQuery& query, const ByteMatcher& matcher,
                            const ScoreContext& context, int32_t picked_bonus) {
    const size_t q = query.size();
    const size_t bytes = entry.path.size() - std::min(start, entry.path.size());
    // The first aligned character earns at most 46 + 8, every later one
    // 46 + 8 + 20; a character takes at most four bytes.
    int32_t bound = 54 + 74 * static_cast<int32_t>(q - 1);
    const size_t name_at = std::min(std::max<size_t>(entry.name_start, start), entry.path.size());
    bound += name_may_start(entry.path.substr(name_at), query, matcher) ? NAME_WHOLE + KIND_STEP : NAME_INSIDE;
    bound += recency_bonus(entry.mtime, context.now) + picked_bonus;
    const uint32_t least_chars = static_cast<uint32_t>((bytes + 3) / 4);
    return bound - static_cast<int32_t>(std::min<uint32_t>(least_chars / 8, 40)) -
           3 * static_cast<int32_t>(entry.depth);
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

bool is_ascii(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t pos = 0;
    for (; pos + 8 <= text.size(); pos += 8)
        if (load8(bytes + pos) & HIGH_BITS) return false;
    for (; pos < text.size(); ++pos)
        if (bytes[pos] >= 0x80) return false;
    return true;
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

}  // namespace detail

bool mention_char_matches(const QueryItem& item, char32_t path_char, char32_t path_fold) {
    if (path_fold != item.fold) return false;
    return item.exact == FOLD_NONE || exact_form(path_char) == item.exact;
}

ScoreResult mention_score_path(const EntryView& entry, uint64_t index, size_t start, const FoldedQuery& query,
                               const ScoreContext& context, ScoreScratch& scratch) {
    const std::string_view path(entry.path);
    const size_t q = query.size();
    if (q == 0 || start > path.size()) return {};
    const std::string_view text = path.substr(start);
    if (text.size() < q) return {};

    // Greedy pass before anything is stored: most paths fail here.
    size_t k = 0;
    for (size_t pos = 0; pos < text.size() && k < q;) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            ++pos;
            if (ascii_matches(query[k], b)) ++k;
            continue;
        }
        char32_t c = decode(text, pos);
        char32_t f = fold(c);
        if (f != FOLD_EMPTY && mention_char_matches(query[k], c, f)) ++k;
    }
    if (k < q) return {};

    scratch.chars.clear();
    scratch.folds.clear();
    scratch.positions.clear();
    const size_t name_offset = entry.name_start >= start ? entry.name_start - start : SIZE_MAX;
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
        char32_t c = decode(text, pos);
        scratch.chars.push_back(c);
        scratch.folds.push_back(fold(c));
    }
    const uint32_t n = static_cast<uint32_t>(scratch.chars.size());
    if (!h_found) h = n;
    const auto& chars = scratch.chars;
    const auto& folds = scratch.folds;

    // Forward: the earliest end of a match.
    uint32_t end = 0;
    k = 0;
    for (uint32_t p = 0; p < n; ++p) {
        if (folds[p] == FOLD_EMPTY || !mention_char_matches(query[k], chars[p], folds[p])) continue;
        if (k + 1 == q) {
            end = p;
            break;
        }
        ++k;
    }
    // Backward from that end: of the alignments ending there, the one that
    // starts latest.
    scratch.positions.resize(q);
    k = q;
    for (uint32_t p = end + 1; p-- > 0 && k > 0;) {
        if (folds[p] == FOLD_EMPTY || !mention_char_matches(query[k - 1], chars[p], folds[p])) continue;
        scratch.positions[--k] = p;
    }
    const auto& at = scratch.positions;

    int32_t w = 0;
    bool contiguous = true;
    for (size_t i = 0; i < q; ++i) {
        const uint32_t p = at[i];
        w += boundary_bonus(scratch, p);
        if (p >= h) w += 8;
        if (i == 0) {
            if (p >= h) w -= 2 * static_cast<int32_t>(std::min<uint32_t>(p - h, 10));
        } else {
            uint32_t gap = 0;
            for (uint32_t j = at[i - 1] + 1; j < p; ++j)
                if (folds[j] != FOLD_EMPTY) ++gap;
            if (gap == 0) {
                w += 20;
            } else {
                w -= 2 * static_cast<int32_t>(std::min<uint32_t>(gap, 10));
                contiguous = false;
            }
        }
    }

    if (at[0] >= h && contiguous) {
        uint32_t first_in_name = h;
        while (first_in_name < n && folds[first_in_name] == FOLD_EMPTY) ++first_in_name;
        if (at[0] == first_in_name) {
            uint32_t last_in_name = n;
            while (last_in_name > h && folds[last_in_name - 1] == FOLD_EMPTY) --last_in_name;
            const uint32_t last = at[q - 1];
            if (last + 1 == last_in_name)
                w += NAME_WHOLE;
            else if (last + 1 < n && chars[last + 1] == '.')
                w += NAME_TO_DOT;
            else
                w += NAME_FROM_START;
            w += KIND_STEP * static_cast<int32_t>(entry.kind);
        } else {
            w += NAME_INSIDE;
        }
    }

    return {true, w + recency_and_length(entry, index, n, context)};
}

}  // namespace mention
