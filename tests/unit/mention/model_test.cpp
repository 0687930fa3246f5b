/*
 * Tests for the path index model. They check how an entry's fields are derived from its path, how
 * a mtime is clamped, and which relative paths are accepted. They also cover the range, child and
 * lookup queries over a byte-sorted entry list, and the operations that change an IndexState. The
 * change tests compare the sorted paths left behind and the revision counter, which goes up once
 * for each call that changes something and stays put when nothing changes.
 */
#include <gtest/gtest.h>

#include "mention/model.h"

using namespace mention;

namespace {

// Keeps the given order and does not sort, so the lists passed to queries are already sorted; the
// fix-order test passes an unsorted one on purpose.
std::vector<IndexEntry> make(std::initializer_list<std::pair<const char*, bool>> items) {
    std::vector<IndexEntry> out;
    for (auto [p, dir] : items) out.push_back(mention_entry_new(p, 0, dir));
    return out;
}

// Copies each path into a string so the result outlives the views into the list.
std::vector<std::string> paths(const EntryList& entries) {
    std::vector<std::string> out;
    for (const EntryView e : entries) out.emplace_back(e.path);
    return out;
}

// a < a.txt < a/b: "." sorts before "/", so a folder's own entry is apart
// from the run of its descendants.
std::vector<IndexEntry> sample() {
    // "ab/c" shares the byte prefix "a" but not "a/", so the range below "a" has to leave it out.
    return make({{"a", true}, {"a.txt", false}, {"a/b", true}, {"a/b/c", false}, {"ab/c", false}});
}

}  // namespace

TEST(IndexEntry, FieldsFromThePath) {
    auto a = mention_entry_new("a", 1, true);
    EXPECT_EQ(a.depth, 1);
    EXPECT_EQ(a.name_start, 0);
    EXPECT_EQ(a.kind, 1);
    auto c = mention_entry_new("a/b/c.txt", 1, false);
    EXPECT_EQ(c.depth, 3);
    // The name starts after the last slash: in "a/b/c.txt" the bytes a,/,b,/ take offsets 0 to 3,
    // so "c.txt" starts at 4. The depth counts components.
    EXPECT_EQ(c.name_start, 4);
    EXPECT_EQ(c.kind, 0);
    EXPECT_EQ(mention_entry_name(c), "c.txt");
    std::string deep = "x";
    for (int i = 1; i < 300; ++i) deep += "/x";
    // The path has 300 components, and the depth is capped at 255.
    EXPECT_EQ(mention_entry_new(deep, 0, false).depth, 255);
}

TEST(IndexEntry, ModificationTimes) {
    // Without a time, and for any time before the epoch, the result is 0. Nanoseconds are dropped,
    // and values past the 32-bit range are clamped to 4294967295.
    EXPECT_EQ(mention_mtime_secs(std::nullopt), 0u);
    EXPECT_EQ(mention_mtime_secs(timespec{-100, 0}), 0u);
    EXPECT_EQ(mention_mtime_secs(timespec{-1, 500000000}), 0u);  // half a second before the epoch
    EXPECT_EQ(mention_mtime_secs(timespec{1700000000, 999999999}), 1700000000u);
    EXPECT_EQ(mention_mtime_secs(timespec{int64_t{5000000000}, 0}), 4294967295u);  // after 2106
}

TEST(IndexEntry, RelativePaths) {
    struct Case {
        const char* root;
        const char* path;
        std::optional<std::string> want;
    } cases[] = {
        {"/w", "/w", ""},
        {"/w", "/w/x/y", "x/y"},
        {"/w", "/wx/y", std::nullopt},
        {"/w", "/w//x/./y/", "x/y"},
        {"/w/", "/w/x", "x"},
        {"/", "/etc/x", "etc/x"},
        {"/w", "/v/x", std::nullopt},
        {"/w", "/w/bad\xff", std::nullopt},
        {"/w", "w/x", std::nullopt},
    };
    // The root must match whole components ("/wx" is not under "/w"). Doubled slashes, "." and a
    // trailing slash fall away, and the root itself maps to "". Input outside the root, relative
    // input or input that is not valid UTF-8 gives nullopt.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + c.path);
        EXPECT_EQ(mention_rel_path(c.root, c.path), c.want);
    }
}

TEST(IndexQueries, PrefixRangeChildrenAndFolders) {
    auto e = sample();
    // The range covers only what lies under "a/": indices 2 to 4 exclusive. It leaves out "a"
    // itself, "a.txt" and "ab/c".
    auto [s, t] = mention_index_prefix_range(e, "a");
    std::vector<std::string> below;
    for (size_t i = s; i < t; ++i) below.push_back(e[i].path);
    EXPECT_EQ(below, (std::vector<std::string>{"a/b", "a/b/c"}));

    EXPECT_EQ(mention_index_children(e, "a"), (std::vector<size_t>{2}));
    // The top-level children are only "a" and "a.txt", because "ab/c" sits at depth 2 and no "ab"
    // entry exists.
    EXPECT_EQ(mention_index_children(e, ""), (std::vector<size_t>{0, 1}));
    EXPECT_EQ(mention_index_children(e, "a/b"), (std::vector<size_t>{3}));
    // The empty prefix spans all five entries. A prefix that sorts past every entry gives an empty
    // range at the end.
    EXPECT_EQ(mention_index_prefix_range(e, ""), (std::pair<size_t, size_t>{0, 5}));
    EXPECT_EQ(mention_index_prefix_range(e, "zz"), (std::pair<size_t, size_t>{5, 5}));

    // The empty path counts as a folder even in an empty list.
    EXPECT_TRUE(mention_index_is_folder({}, ""));
    EXPECT_TRUE(mention_index_is_folder(e, "a/b"));
    EXPECT_FALSE(mention_index_is_folder(e, "a.txt"));
    EXPECT_FALSE(mention_index_is_folder(e, "nope"));
    EXPECT_EQ(mention_index_find(e, "a/b"), 2u);
    // With no exact match, find returns the lower bound, the index where "a/a" would go.
    EXPECT_EQ(mention_index_find(e, "a/a"), 2u);  // insertion point
}

TEST(IndexChanges, MergeReplacesAndCountsRevisions) {
    IndexState s;
    s.entries = make({{"a", false}, {"x", false}});
    // "x" gets mtime 1 so that a later replacement with 5 is visible.
    s.entries.set_mtime(1, 1);

    mention_index_merge(s, {});
    EXPECT_EQ(s.revision, 0u);
    EXPECT_FALSE(s.dirty);

    auto x5 = mention_entry_new("x", 5, false);
    auto x9 = mention_entry_new("x", 9, false);
    // "x" appears twice with different times, and only the first is kept. The whole merge counts
    // as one revision.
    mention_index_merge(s, {mention_entry_new("m", 0, true), x5, x9});
    EXPECT_EQ(paths(s.entries), (std::vector<std::string>{"a", "m", "x"}));
    EXPECT_EQ(s.entries[2].mtime, 5u);  // the list wins, its first one among equals
    EXPECT_EQ(s.revision, 1u);
    EXPECT_TRUE(s.dirty);
}

TEST(IndexChanges, RemoveSubtreeAndSetTime) {
    IndexState s;
    s.entries = sample();
    mention_index_remove_subtree(s, "zz");
    EXPECT_EQ(s.revision, 0u);
    // The entry "a" goes along with its descendants, while the siblings "a.txt" and "ab/c" stay.
    mention_index_remove_subtree(s, "a");
    EXPECT_EQ(paths(s.entries), (std::vector<std::string>{"a.txt", "ab/c"}));
    EXPECT_EQ(s.revision, 1u);

    // The entry already has mtime 0, so this is not a change.
    mention_index_set_mtime(s, "a.txt", 0);  // unchanged
    EXPECT_EQ(s.revision, 1u);
    mention_index_set_mtime(s, "a.txt", 7);
    EXPECT_EQ(s.entries[0].mtime, 7u);
    EXPECT_EQ(s.revision, 2u);
    mention_index_set_mtime(s, "missing", 7);
    EXPECT_EQ(s.revision, 2u);

    mention_index_remove_one(s, "ab/c");
    EXPECT_EQ(paths(s.entries), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(s.revision, 3u);
}

TEST(IndexChanges, WhatTheSearchReadsOfEachPathFollowsItThroughChanges) {
    // The kind, the character mask and whether an upper-case letter is held
    // travel with each path through merges, removals and a reorder.
    IndexState s;
    // The Arabic-script name has no upper-case letter, and its mask shares no bit with an ASCII
    // mask.
    s.entries = make({{"Src", true}, {"Src/Main.rs", false}, {"docs", true}, {"\u0641\u0627\u06cc\u0644.md", false}});
    mention_index_merge(s, make({{"a/README", false}, {"b", true}, {"docs/x1.md", false}}));
    mention_index_remove_one(s, "b");
    // Reordering a copy checks that each entry's mask and case flag move with it.
    EntryList reordered = s.entries;
    mention_index_fix_order(reordered);
    for (const EntryList* list : {&s.entries, &reordered}) {
        // Four entries, plus three merged, minus "b", gives 6.
        ASSERT_EQ(list->size(), 6u);
        for (size_t i = 0; i < list->size(); ++i) {
            const EntryView e = (*list)[i];
            SCOPED_TRACE(std::string(e.path));
            EXPECT_EQ(e.kind, e.path == "Src" || e.path == "docs" ? 1 : 0);
            EXPECT_EQ(list->mask(i), mention_char_mask(e.path));
            EXPECT_EQ(list->has_upper(i), e.path.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos);
        }
    }
    EXPECT_NE(mention_char_mask("\u0641"), 0);
    EXPECT_EQ(mention_char_mask("\u0641") & mention_char_mask("abc123"), 0);
}

TEST(IndexChanges, FixOrderKeepsFirstOfRepeats) {
    std::vector<IndexEntry> e = {mention_entry_new("b", 0, false), mention_entry_new("a", 1, false),
                                 mention_entry_new("a", 2, false)};
    // Sorting keeps the first of equal paths in input order, so "a" keeps mtime 1.
    mention_index_fix_order(e);
    ASSERT_EQ(paths(e), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(e[0].mtime, 1u);
}

TEST(IndexChanges, PicksMoveToTheFrontAndStopAtFifty) {
    IndexState s;
    // The list is capped at 50 with the newest first, so p0 is dropped.
    for (int i = 0; i < 51; ++i) mention_index_pick(s, "p" + std::to_string(i));
    EXPECT_EQ(s.picked.size(), 50u);
    EXPECT_EQ(s.picked.front(), "p50");
    EXPECT_EQ(s.picked.back(), "p1");  // the oldest dropped
    // Picking again moves an entry to the front without duplicating it. Every pick call counts, so
    // 51 picks plus this one give revision 52.
    mention_index_pick(s, "p20");
    EXPECT_EQ(s.picked.front(), "p20");
    EXPECT_EQ(std::count(s.picked.begin(), s.picked.end(), "p20"), 1);
    EXPECT_EQ(s.revision, 52u);
}

TEST(IndexChanges, PicksMadeDuringALoadStayInFront) {
    std::vector<std::string> stored;
    for (int i = 0; i < 50; ++i) stored.push_back("s" + std::to_string(i));
    // Picks from the session come first, then stored picks in their order with repeats skipped, up
    // to 50. That gives new, s3, s0, s1, s2, s4 and so on, leaving out s49.
    auto merged = mention_merge_picked({"new", "s3"}, stored);
    ASSERT_EQ(merged.size(), 50u);
    EXPECT_EQ(merged[0], "new");
    EXPECT_EQ(merged[1], "s3");
    EXPECT_EQ(merged[2], "s0");
    EXPECT_EQ(std::count(merged.begin(), merged.end(), "s3"), 1);
    EXPECT_EQ(mention_merge_picked({}, {"a", "b"}), (std::vector<std::string>{"a", "b"}));
}

TEST(IndexEntry, CleanRelativePaths) {
    // 1024 bytes is the longest path accepted, and one byte more is rejected.
    const std::string longest(1024, 'x');
    struct Case {
        std::string path;
        bool clean;
    } cases[] = {
        {"a", true},     {"a/b.txt", true}, {".env", true},         {"a/.hidden/..x", true},
        {longest, true}, {"", false},       {"/etc/passwd", false}, {"../../etc", false},
        {"a//b", false}, {"a/", false},     {"./x", false},         {"a/./b", false},
        {"a/..", false}, {".", false},      {longest + "x", false}, {std::string("a\0b", 3), false},
    };
    // A clean path is non-empty and relative, with no empty, "." or ".." component, no trailing
    // slash and no NUL. Names that only begin with a dot pass.
    for (const auto& c : cases) EXPECT_EQ(mention_is_clean_rel_path(c.path), c.clean) << c.path;
}

TEST(IndexChanges, MergeAddsNoNewPathPastTheLimit) {
    // One short of the limit, as after a truncated walk that lost one file.
    IndexState s;
    s.entries.reserve(INDEX_ENTRY_LIMIT, 8 * INDEX_ENTRY_LIMIT);
    char buf[16];
    for (size_t i = 0; i + 1 < INDEX_ENTRY_LIMIT; ++i) {
        // The zero-padded names sort in numeric order, so pushing them without sorting keeps the
        // list ordered, and f0000003 sits at index 3.
        std::snprintf(buf, sizeof buf, "f%07zu", i);
        s.entries.push_back(mention_entry_new(buf, 1, false));
    }
    const uint64_t revision = s.revision;
    // A replacement is always taken; of the new paths only the first (in list
    // order, a repeat counting once) fits.
    mention_index_merge(s, {mention_entry_new("z2", 5, false), mention_entry_new("f0000003", 9, false),
                            mention_entry_new("z2", 6, false), mention_entry_new("z1", 5, false)});
    // There is room for only one new path, so z2 takes it with its first time 5, and z1 is
    // dropped. The replacement still applies, truncated is set, and the revision rises by one.
    EXPECT_EQ(s.entries.size(), INDEX_ENTRY_LIMIT);
    EXPECT_TRUE(mention_index_contains(s.entries, "z2"));
    EXPECT_FALSE(mention_index_contains(s.entries, "z1"));
    EXPECT_EQ(s.entries[mention_index_find(s.entries, "z2")].mtime, 5u);
    // Names that begin with "z" sort after every "f" name, so index 3 is unchanged.
    EXPECT_EQ(s.entries[3].mtime, 9u);
    EXPECT_TRUE(s.truncated);
    EXPECT_EQ(s.revision, revision + 1);

    // At the limit, replacements still apply and nothing new is added.
    s.truncated = false;
    mention_index_merge(s, {mention_entry_new("f0000004", 7, false), mention_entry_new("y", 1, false)});
    EXPECT_EQ(s.entries.size(), INDEX_ENTRY_LIMIT);
    EXPECT_EQ(s.entries[4].mtime, 7u);
    EXPECT_FALSE(mention_index_contains(s.entries, "y"));
    EXPECT_TRUE(s.truncated);

    // Below the limit nothing is marked.
    IndexState small;
    // Below the limit the merge adds the path without setting truncated.
    mention_index_merge(small, {mention_entry_new("a", 1, false)});
    EXPECT_FALSE(small.truncated);
}
