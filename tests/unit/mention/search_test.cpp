#include <algorithm>
#include <chrono>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mention/score.h"
#include "mention/search.h"

using namespace mention;

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

class SearchTest : public testing::Test {
protected:
    // Entries from (path, is folder, mtime), sorted as the index keeps them.
    void set(std::vector<std::tuple<std::string, bool, uint32_t>> items) {
        std::vector<IndexEntry> entries;
        for (auto& [p, d, m] : items) entries.push_back(mention_entry_new(p, m, d));
        std::sort(entries.begin(), entries.end(),
                  [](const IndexEntry& a, const IndexEntry& b) { return a.path < b.path; });
        state.entries = entries;
    }
    SearchOutcome run(std::string_view query, uint64_t limit = 50) {
        return mention_search(state, query, limit, SearchTicket{&counter, 0}, clock);
    }
    std::vector<MentionHit> hits(std::string_view query, uint64_t limit = 50) {
        auto o = run(query, limit);
        EXPECT_TRUE(std::holds_alternative<SearchHits>(o)) << query;
        if (auto* h = std::get_if<SearchHits>(&o)) return h->hits;
        return {};
    }
    std::vector<std::string> paths(std::string_view query, uint64_t limit = 50) {
        std::vector<std::string> out;
        for (auto& h : hits(query, limit)) out.push_back(h.path);
        return out;
    }

    IndexState state;
    std::atomic<uint64_t> counter{0};
    core::ManualClock clock;
};

}  // namespace

TEST_F(SearchTest, LimitIsClamped) {
    std::vector<std::tuple<std::string, bool, uint32_t>> items;
    for (int i = 0; i < 150; ++i) items.emplace_back(fmt::format("file{:03}.txt", i), false, 0);
    set(items);
    EXPECT_EQ(hits("file", 0).size(), 1u);
    EXPECT_EQ(hits("file", 500).size(), 100u);
    EXPECT_EQ(hits("file").size(), 50u);
    EXPECT_EQ(hits("", 0).size(), 1u);
}

TEST_F(SearchTest, ListingsOfFolders) {
    set({{"src", true, 0},
         {"src/main.rs", false, 0},
         {"src/Lib", true, 0},
         {"src/lib/deep.rs", false, 0},
         {"b.txt", false, 0},
         {"A.txt", false, 0},
         {"docs", true, 0},
         {"Zeta", true, 0}});
    // Folders first, then by lower-cased name.
    EXPECT_EQ(paths("/"), (std::vector<std::string>{"docs", "src", "Zeta", "A.txt", "b.txt"}));
    EXPECT_EQ(paths("\\"), paths("/"));
    EXPECT_EQ(paths("src/"), (std::vector<std::string>{"src/Lib", "src/main.rs"}));
    auto h = hits("src/");
    EXPECT_TRUE(h[0].ranges.empty());
    EXPECT_EQ(h[1].name_at, 4u);
    // A folder part found only by folding.
    EXPECT_EQ(paths("SRC/"), paths("src/"));
    // Trailing separators after the folder: an empty name part.
    EXPECT_EQ(paths("src//"), paths("src/"));
    // Folded, a path drops what folds to nothing and takes what folds to
    // an ASCII letter.
    set({{"a\u200cb", true, 0}, {"a\u200cb/x.md", false, 0}, {"\u212a", true, 0}, {"\u212a/y.md", false, 0}});
    EXPECT_EQ(paths("ab/"), std::vector<std::string>{"a\u200cb/x.md"});
    EXPECT_EQ(paths("k/"), std::vector<std::string>{"\u212a/y.md"});
}

TEST_F(SearchTest, ScopedQueriesMatchBelowTheFolderOnly) {
    set({{"src", true, 0},
         {"src/deep", true, 0},
         {"src/deep/map.rs", false, 0},
         {"src/main.rs", false, 0},
         {"main.rs", false, 0},
         {"srcmain.rs", false, 0}});
    EXPECT_EQ(paths("src/ma"), (std::vector<std::string>{"src/main.rs", "src/deep/map.rs"}));
    auto h = hits("src/ma");
    EXPECT_EQ(h[0].ranges, (Ranges{{4, 6}}));  // offsets count the folder part
    // "src" itself is not a candidate of src/...
    EXPECT_EQ(paths("src/sr"), std::vector<std::string>{});
}

TEST_F(SearchTest, QuerySplitting) {
    set({{"a", true, 0}, {"a/b", true, 0}, {"a/b/c.txt", false, 0}, {"a/b/d.txt", false, 0}});
    EXPECT_EQ(paths("a\\b\\c"), std::vector<std::string>{"a/b/c.txt"});
    EXPECT_EQ(paths("a/b//"), (std::vector<std::string>{"a/b/c.txt", "a/b/d.txt"}));

    EXPECT_EQ(std::get<FolderNotIndexed>(run("nosuch/x")), (FolderNotIndexed{"nosuch", "x"}));
    EXPECT_EQ(std::get<FolderNotIndexed>(run("\\nosuch\\deep\\ x")), (FolderNotIndexed{"nosuch/deep", " x"}));
    // A folder part that names a file is an unknown folder.
    EXPECT_EQ(std::get<FolderNotIndexed>(run("a/b/c.txt/")), (FolderNotIndexed{"a/b/c.txt", ""}));
}

TEST_F(SearchTest, WhiteSpaceQueryIsTheEmptyQuery) {
    set({{"a.txt", false, 10}, {"dir", true, 0}});
    EXPECT_EQ(paths(" \t\u3000"), paths(""));
    EXPECT_EQ(paths(""), (std::vector<std::string>{"a.txt", "dir"}));
}

TEST_F(SearchTest, EmptyQueryListsPickedRecentAndTopLevel) {
    std::vector<std::tuple<std::string, bool, uint32_t>> items = {
        {"z", true, 0}, {"a", true, 0}, {"top.md", false, 0}, {"old.md", false, 1}, {"picked/x.md", false, 5}};
    for (int i = 0; i < 25; ++i) items.emplace_back(fmt::format("a/f{:02}", i), false, 100 + i);
    set(items);
    state.picked = {"picked/x.md", "gone.md", "a/f24"};
    auto p = paths("", 100);
    std::vector<std::string> want = {"picked/x.md", "a/f24"};
    // The 20 newest files, a/f24 to a/f05, less the picked one already listed.
    for (int i = 23; i >= 5; --i) want.push_back(fmt::format("a/f{:02}", i));
    // Top-level folders, then top-level files, in index order.
    for (auto s : {"a", "z", "old.md", "top.md"}) want.push_back(s);
    EXPECT_EQ(p, want);
}

TEST_F(SearchTest, PickedBonusRanksUp) {
    set({{"alpha.txt", false, 0}, {"alpine.txt", false, 0}});
    EXPECT_EQ(paths("alp").front(), "alpha.txt");
    state.picked = {"alpine.txt"};
    EXPECT_EQ(paths("alp").front(), "alpine.txt");
}

TEST_F(SearchTest, EqualScoresKeepIndexOrderAcrossChunks) {
    std::vector<std::tuple<std::string, bool, uint32_t>> items;
    for (int i = 0; i < 20001; ++i) items.emplace_back(fmt::format("d{:05}/same.txt", i), false, 0);
    set(items);
    SearchTicket t{&counter, 0};
    // Above 20,000 candidates, four chunks of 5,000 and one of 1.
    auto one = detail::mention_search_threads(state, "same", 100, t, clock, 1);
    auto four = detail::mention_search_threads(state, "same", 100, t, clock, 4, 20000);
    ASSERT_TRUE(std::holds_alternative<SearchHits>(four));
    EXPECT_EQ(std::get<SearchHits>(one).hits, std::get<SearchHits>(four).hits);
    auto& h = std::get<SearchHits>(four).hits;
    ASSERT_EQ(h.size(), 100u);
    for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i].path, fmt::format("d{:05}/same.txt", i));
    // The best hit can sit in the one-entry remainder chunk.
    items.back() = {"d20000/same", false, 0};
    set(items);
    auto last = detail::mention_search_threads(state, "same", 5, t, clock, 4, 20000);
    EXPECT_EQ(std::get<SearchHits>(last).hits.front().path, "d20000/same");
}

TEST_F(SearchTest, RangesInUtf16Units) {
    // U+1F600 before the name counts two units.
    set({{"\U0001F600/main.rs", false, 0}});
    auto h = hits("main");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].name_at, 3u);
    EXPECT_EQ(h[0].ranges, (Ranges{{3, 7}}));

    // Adjacent matches make one span; a character with an empty fold between
    // them splits it.
    set({{"ab\u0640cd", false, 0}});
    EXPECT_EQ(hits("abcd")[0].ranges, (Ranges{{0, 2}, {3, 5}}));
    set({{"x-abc", false, 0}});
    EXPECT_EQ(hits("xbc")[0].ranges, (Ranges{{0, 1}, {3, 5}}));
}

TEST_F(SearchTest, PendingEntriesOnlyInUnscopedSearches) {
    set({{"src", true, 0}});
    state.pending_entries = {mention_entry_new("src/walking.rs", 0, false)};
    state.picked = {"src/walking.rs"};
    EXPECT_EQ(paths("walking"), std::vector<std::string>{"src/walking.rs"});
    EXPECT_TRUE(paths("src/walking").empty());
    EXPECT_TRUE(paths("").size() == 1u);  // the empty query lists entries only: src
}

TEST_F(SearchTest, NewerSearchMakesThisOneStale) {
    set({{"a.txt", false, 0}, {"b", true, 0}});
    counter = 5;
    SearchTicket old{&counter, 4};
    EXPECT_TRUE(std::holds_alternative<SearchStale>(mention_search(state, "a", 10, old, clock)));
    // Listings are never stale.
    EXPECT_TRUE(std::holds_alternative<SearchHits>(mention_search(state, "", 10, old, clock)));
    EXPECT_TRUE(std::holds_alternative<SearchHits>(mention_search(state, "b/", 10, old, clock)));
}

TEST(SearchPieces, TopKKeepRule) {
    std::vector<ScoredCandidate> list = {{10, 1}, {5, 2}, {5, 3}};
    mention_topk_push(list, {5, 4}, 3);  // equal to the worst, higher index: dropped
    EXPECT_EQ(list, (std::vector<ScoredCandidate>{{10, 1}, {5, 2}, {5, 3}}));
    mention_topk_push(list, {5, 0}, 3);  // equal score, lower index: replaces {5, 3}
    EXPECT_EQ(list, (std::vector<ScoredCandidate>{{10, 1}, {5, 2}, {5, 0}}));
    mention_topk_push(list, {1, 9}, 4);  // not full: appended
    EXPECT_EQ(list.size(), 4u);
}

TEST_F(SearchTest, LongerCharactersThatFoldToLettersOrDigitsAreFound) {
    // Persian and Arabic-Indic digits fold to ASCII digits, the Kelvin sign
    // to k: the quick rejection must count them.
    set({{"a\u06f1b.txt", false, 0}, {"c\u0663d.txt", false, 0}, {"\u212aelvin.md", false, 0}, {"other.md", false, 0}});
    EXPECT_EQ(paths("1b"), std::vector<std::string>{"a\u06f1b.txt"});
    EXPECT_EQ(paths("3d"), std::vector<std::string>{"c\u0663d.txt"});
    EXPECT_EQ(paths("kel"), std::vector<std::string>{"\u212aelvin.md"});
}

TEST_F(SearchTest, HitsAreTheBestScoresOfAllEntries) {
    // Whatever the search skips early (masks, bounds, chunks), its hits are
    // the best `limit` of every entry scored in full.
    const std::vector<std::string> parts = {
        "main",   "Man",   "a", "in",       "src", "lib", "m", "x", "\u0645\u0627\u06cc\u0646",
        "README", "mai.n", "n", "\u212aid", "ki"};
    const std::vector<std::string> exts = {"", ".rs", ".md", ".ts"};
    std::mt19937 rng(11);
    std::vector<std::tuple<std::string, bool, uint32_t>> items;
    std::set<std::string> seen;
    while (items.size() < 30000) {
        std::string path;
        const size_t depth = 1 + rng() % 4;
        for (size_t d = 0; d < depth; ++d) {
            if (d) path += '/';
            path += parts[rng() % parts.size()] + std::to_string(rng() % 7);
        }
        path += exts[rng() % exts.size()];
        if (seen.insert(path).second) items.emplace_back(path, rng() % 5 == 0, static_cast<uint32_t>(rng() % 3));
    }
    set(items);
    // Picked paths score more than the bound of other paths allows for.
    for (size_t p = 0; p < 40; ++p) state.picked.emplace_back(state.entries.path(p * 700 + 3));
    for (const char* query : {"m", "ma", "main", "Man", "mn", "\u0645\u0627", "rs", "README", "x6", "ki"}) {
        SCOPED_TRACE(query);
        const FoldedQuery folded = mention_fold_query(query);
        ScoreContext context;
        context.now = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count());
        for (size_t p = 0; p < state.picked.size(); ++p)
            context.picked_bonuses.emplace_back(p * 700 + 3, mention_picked_bonus(p));
        ScoreScratch scratch;
        std::vector<ScoredCandidate> all;
        for (size_t i = 0; i < state.entries.size(); ++i) {
            auto r = mention_score_path(state.entries[i], i, 0, folded, context, scratch);
            if (r.matched) all.push_back({r.score, i});
        }
        std::sort(all.begin(), all.end(), mention_cmp_candidates);
        std::vector<std::string> want;
        for (size_t k = 0; k < all.size() && k < 50; ++k) want.emplace_back(state.entries.path(all[k].index));
        ASSERT_GT(want.size(), 0u);
        EXPECT_EQ(paths(query), want);
    }
}

TEST_F(SearchTest, PendingEntriesRankWithTheRest) {
    // Entries of a running walk, unsorted, beside the index: the hits are
    // the best of both, however early the pending ones are skipped.
    // Three names begin with main, among the pending entries; the other
    // paths hold it further in.
    const std::vector<std::string> parts = {
        "domain", "xmain", "Man", "a", "src", "remain", "m", "\u0645\u0627\u06cc\u0646", "mai.n", "n"};
    std::mt19937 rng(5);
    std::set<std::string> seen;
    std::vector<std::tuple<std::string, bool, uint32_t>> items;
    std::vector<IndexEntry> pending;
    while (items.size() + pending.size() < 8000) {
        std::string path;
        for (size_t d = 0, depth = 1 + rng() % 4; d < depth; ++d)
            path += (d ? "/" : "") + parts[rng() % parts.size()] + std::to_string(rng() % 9);
        if (!seen.insert(path).second) continue;
        if (rng() % 2)
            items.emplace_back(path, false, 0);
        else
            pending.push_back(mention_entry_new(path, 0, false));
    }
    for (const char* p : {"main.rs", "d1/main.md", "x/y/main"})
        pending.insert(pending.begin(), mention_entry_new(p, 0, false));
    set(items);
    state.pending_entries = pending;
    for (const char* query : {"m", "main", "Man", "\u0645\u0627", "a3"}) {
        SCOPED_TRACE(query);
        const FoldedQuery folded = mention_fold_query(query);
        ScoreContext context;
        ScoreScratch scratch;
        std::vector<ScoredCandidate> all;
        for (size_t i = 0; i < state.entries.size(); ++i)
            if (auto r = mention_score_path(state.entries[i], i, 0, folded, context, scratch); r.matched)
                all.push_back({r.score, i});
        for (size_t j = 0; j < pending.size(); ++j)
            if (auto r = mention_score_path(pending[j], state.entries.size() + j, 0, folded, context, scratch);
                r.matched)
                all.push_back({r.score, state.entries.size() + j});
        std::sort(all.begin(), all.end(), mention_cmp_candidates);
        std::vector<std::string> want;
        for (size_t k = 0; k < all.size() && k < 20; ++k) {
            const size_t i = all[k].index;
            want.push_back(i < state.entries.size() ? std::string(state.entries.path(i))
                                                    : pending[i - state.entries.size()].path);
        }
        ASSERT_EQ(want.size(), 20u);
        EXPECT_EQ(paths(query, 20), want);
    }
}
