#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
#include "mention/score.h"

using namespace mention;

namespace {

std::optional<int32_t> score(std::string_view query, std::string_view path, bool folder = false, uint32_t mtime = 0,
                             uint32_t now = 0, ScoreScratch* out = nullptr) {
    ScoreScratch scratch;
    ScoreContext ctx;
    ctx.now = now;
    auto r = mention_score_path(mention_entry_new(std::string(path), mtime, folder), 0, 0, mention_fold_query(query),
                                ctx, scratch);
    if (out) *out = scratch;
    if (!r.matched) return std::nullopt;
    return r.score;
}

}  // namespace

TEST(Fold, VariantTable) {
    struct Case {
        char32_t in, want;
    } cases[] = {
        {U'\\', U'/'},        {0x0623, 0x0627},     {0x0625, 0x0627},     {0x0671, 0x0627},     {0x0626, 0x06CC},
        {0x0649, 0x06CC},     {0x064A, 0x06CC},     {0x0629, 0x0647},     {0x06C0, 0x0647},     {0x0643, 0x06A9},
        {0x0640, FOLD_EMPTY}, {0x0670, FOLD_EMPTY}, {0x200C, FOLD_EMPTY}, {0x200F, FOLD_EMPTY}, {0x0301, FOLD_EMPTY},
        {0x064B, FOLD_EMPTY}, {0x065F, FOLD_EMPTY}, {0x0660, U'0'},       {0x0669, U'9'},       {0x06F0, U'0'},
        {0x06F5, U'5'},       {0x0622, FOLD_NONE},  {0x0624, FOLD_NONE},  {U'a', FOLD_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.in));
        EXPECT_EQ(mention_variant_fold(c.in), c.want);
    }
}

TEST(Fold, Characters) {
    struct Case {
        char32_t in, want;
    } cases[] = {
        {U'A', U'a'},     {U'z', U'z'},   {U'_', U'_'},     {U'\\', U'/'},        {0x00C9, 0x00E9},  // É
        {0x0130, U'i'},  // İ: first of "i̇"
        {0x0622, 0x0622}, {0x06F3, U'3'}, {0x0643, 0x06A9}, {0x0301, FOLD_EMPTY}, {0x03A3, 0x03C3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.in));
        EXPECT_EQ(mention_fold_char(c.in), c.want);
    }
}

TEST(Fold, QueryItemsAndSmartCase) {
    EXPECT_EQ(mention_fold_query("ab"), (FoldedQuery{{U'a', FOLD_NONE}, {U'b', FOLD_NONE}}));
    EXPECT_EQ(mention_fold_query("aB"), (FoldedQuery{{U'a', FOLD_NONE}, {U'b', U'B'}}));
    // Marks and zero-width characters drop out of the query.
    EXPECT_EQ(mention_fold_query("a\u200c\u0301b"), (FoldedQuery{{U'a', FOLD_NONE}, {U'b', FOLD_NONE}}));
    EXPECT_EQ(mention_fold_query("\u00c9"), (FoldedQuery{{0x00E9, 0x00C9}}));
    EXPECT_TRUE(mention_fold_query("\u200c\u0640").empty());
}

// The worked scores: mtime 0, no picked bonus, start byte 0.
TEST(Score, WorkedExamples) {
    struct Case {
        const char* query;
        const char* path;
        bool folder;
        std::optional<int32_t> want;
    } cases[] = {
        {"main", "src/main.rst", false, 1029},
        {"main", "src/domain.rst", false, 445},
        {"mr", "src/main.rst", false, 87},
        {"src", "src", true, 1443},
        {"src", "src", false, 1439},
        {"Main", "src/main.rst", false, std::nullopt},
        {"Main", "src/Main.rst", false, 1029},
        {"main", "src/Main.rst", false, 1029},
        {"readme", "README.md", false, 54 + 5 * 44 + 850 - 1 - 3},
        {"Readme", "readme.md", false, std::nullopt},
        {"xyz", "xy", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " in " + c.path);
        EXPECT_EQ(score(c.query, c.path, c.folder), c.want);
    }
}

TEST(Score, Recency) {
    const uint32_t now = 1700000000;
    EXPECT_EQ(score("main", "src/main.rst", false, now - 86400, now), 1041);
    EXPECT_EQ(score("main", "src/main.rst", false, now - 86401, now), 1037);
    EXPECT_EQ(score("main", "src/main.rst", false, now - 2592000, now), 1033);
    EXPECT_EQ(score("main", "src/main.rst", false, now - 2592001, now), 1029);
    EXPECT_EQ(score("main", "src/main.rst", false, now + 50, now), 1041);  // from the future
}

TEST(Score, PersianFolding) {
    // Arabic yeh and kaf in the query find Farsi yeh and keheh in the name.
    EXPECT_TRUE(score("\u0643\u064a", "\u06a9\u06cc.txt"));
    // Persian digits find ASCII digits.
    EXPECT_TRUE(score("\u06f2\u06f0\u06f2\u06f4", "report-2024.md"));
    // Alef with hamza finds plain alef; alef with madda keeps its own form.
    EXPECT_TRUE(score("\u0623", "\u0627.md"));
    EXPECT_FALSE(score("\u0622", "\u0627.md"));
    // Harakat and tatweel in the path are skipped.
    EXPECT_TRUE(score("\u06a9\u062a\u0627\u0628", "\u06a9\u0640\u062a\u064e\u0627\u0628.md"));
}

TEST(Score, ZeroWidthNonJoinerCountsAsBoundary) {
    ScoreScratch s;
    // x, ZWNJ, y are consecutive for matching; y gets the boundary of 40.
    // x: 46 + 8 = 54; y: 40 + 8 + 20 = 68; whole name 1300; n = 3; depth 1.
    EXPECT_EQ(score("xy", "x\u200cy", false, 0, 0, &s), 54 + 68 + 1300 - 0 - 3);
    EXPECT_EQ(s.positions, (std::vector<uint32_t>{0, 2}));
    // Through a left-to-right mark the letter before still counts.
    EXPECT_EQ(score("xy", "x\u200ey", false), 54 + (16 + 8 + 20) + 1300 - 3);
}

TEST(Score, AlignmentEndsEarliestAndStartsLatest) {
    ScoreScratch s;
    ASSERT_TRUE(score("ab", "a-a-b-b", false, 0, 0, &s));
    EXPECT_EQ(s.positions, (std::vector<uint32_t>{2, 4}));
}

TEST(Score, PickedBonusAndStartByte) {
    ScoreScratch scratch;
    ScoreContext ctx;
    ctx.picked_bonuses = {{3, 160}, {7, 150}};
    auto q = mention_fold_query("main");
    auto e = mention_entry_new("src/main.rst", 0, false);
    EXPECT_EQ(mention_score_path(e, 7, 0, q, ctx, scratch).score, 1029 + 150);
    EXPECT_EQ(mention_score_path(e, 5, 0, q, ctx, scratch).score, 1029);
    // From byte 4 (a scoped search of src/) the name starts the matched text.
    auto r = mention_score_path(e, 5, 4, q, ctx, scratch);
    ASSERT_TRUE(r.matched);
    EXPECT_EQ(scratch.positions, (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(r.score, 54 + 44 * 3 + 850 - 1 - 6);  // n = 8 characters from the start byte
}

TEST(Score, ShortPathsRejectedEarly) {
    ScoreScratch s;
    s.chars = {U'z'};
    ScoreContext ctx;
    auto r = mention_score_path(mention_entry_new("ab", 0, false), 0, 0, mention_fold_query("abc"), ctx, s);
    EXPECT_FALSE(r.matched);
    EXPECT_EQ(s.chars, std::vector<char32_t>{U'z'});  // untouched
}

TEST(Score, TheSearchFirstPassScoresLikeTheFullScorer) {
    // Random paths over characters that exercise every rule: both cases,
    // separators, digits, backslashes, and longer characters (Persian letters
    // and digits, a zero-width non-joiner, a tatweel and a combining mark
    // that fold to nothing, one above U+FFFF, and letters of two and three
    // bytes that fold to k, i and omega).
    const std::vector<std::string> pieces = {"a",      "b",      "M",      "n",       "I",          "x",      "Z",
                                             "/",      ".",      "_",      "-",       " ",          "\\",     "1",
                                             "9",      "k",      "\u03c9", "\u0641",  "\u064a",     "\u06f1", "\u200c",
                                             "\u0640", "\u212a", "\u0130", "e\u0301", "\U0001F600", "\u2126"};
    std::mt19937 rng(7);
    ScoreContext context;
    context.now = 1700000000;
    context.picked_bonuses = {{3, 160}, {11, 100}};
    ScoreScratch a, b;
    int matched = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string path;
        const size_t length = 1 + rng() % 14;
        // Most paths ASCII only, as in real trees.
        const size_t alphabet = round % 3 == 0 ? pieces.size() : 15;
        for (size_t i = 0; i < length; ++i) path += pieces[rng() % alphabet];
        std::string query;
        const size_t q = 1 + rng() % 4;
        for (size_t i = 0; i < q; ++i) query += pieces[rng() % alphabet];
        const FoldedQuery folded = mention_fold_query(query);
        if (folded.empty()) continue;
        IndexEntry entry = mention_entry_new(path, rng() % 3 == 0 ? 0 : 1699990000 + rng() % 20000, rng() % 2 == 0);
        const size_t slash = path.find('/');
        const size_t start = round % 4 == 0 && slash != std::string::npos ? slash + 1 : 0;
        const uint64_t index = rng() % 16;
        SCOPED_TRACE(path + " | " + query + " | start " + std::to_string(start));
        const auto full = mention_score_path(entry, index, start, folded, context, a);
        const auto matcher = detail::mention_byte_matcher(folded);
        const auto quick = detail::mention_score_only(entry, index, start, folded, matcher, context, b);
        ASSERT_EQ(quick.matched, full.matched);
        if (full.matched) {
            ASSERT_EQ(quick.score, full.score);
            // The search never skips a path that scores above its floor.
            const int32_t picked = index == 3 ? 160 : index == 11 ? 100 : 0;
            ASSERT_TRUE(
                detail::mention_may_score_above(entry, start, folded, matcher, context, picked, full.score - 1));
            ++matched;
        }
    }
    EXPECT_GT(matched, 300);  // the table reached the scoring, not only the rejection
}

TEST(Score, NamesThatBeginWithTheQueryAreNeverSkipped) {
    // The name bonuses, reached through characters that fold to nothing
    // or to another letter, in a scoped search and with a picked bonus.
    struct Case {
        const char* query;
        const char* path;
        size_t start;
    } cases[] = {
        {"ab", "\u200cab", 0},      {"ab", "d/\u0640ab.md", 0}, {"ab", "d/a\u0301b", 0}, {"k", "d/\u212a.md", 0},
        {"ki", "\u212ai", 0},       {"ab", "src/ab", 4},        {"src", "src", 0},       {"\u06cc", "x/\u064a", 0},
        {"main", "src/main.rs", 0}, {"ma", "d/m\u200ca", 0},    {"ab", "d/\u0301ab", 2},
    };
    ScoreContext context;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " in " + c.path);
        const FoldedQuery folded = mention_fold_query(c.query);
        const IndexEntry entry = mention_entry_new(c.path, 0, false);
        ScoreScratch scratch;
        const auto r = mention_score_path(entry, 0, c.start, folded, context, scratch);
        ASSERT_TRUE(r.matched);
        EXPECT_GE(r.score, 700 - 20);  // a name bonus was earned
        const auto matcher = detail::mention_byte_matcher(folded);
        EXPECT_TRUE(detail::mention_may_score_above(entry, c.start, folded, matcher, context, 0, r.score - 1));
        EXPECT_TRUE(detail::mention_may_score_above(entry, c.start, folded, matcher, context, 150, r.score + 149));
    }
}

TEST(Score, ByteMatcherReadsEveryLongerCharacterThatMayMatch) {
    // The first pass passes over a byte from 0x80 up that the table marks 0:
    // every character whose fold has two bytes or one must have its first
    // byte marked for a query of that fold.
    int checked = 0;
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c < 0xE000) continue;
        const char32_t f = mention_fold_char(c);
        if (f == FOLD_EMPTY || f >= 0x800) continue;
        std::string bytes;
        core::append_utf8(bytes, c);
        const auto matcher = detail::mention_byte_matcher(FoldedQuery{{f, FOLD_NONE}});
        ASSERT_EQ(matcher.items[0][static_cast<unsigned char>(bytes[0])], 2) << std::hex << static_cast<uint32_t>(c);
        ++checked;
    }
    EXPECT_GT(checked, 1000);
}
