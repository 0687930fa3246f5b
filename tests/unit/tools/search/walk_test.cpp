// The shared folder walker.
#include <map>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "tools/walk.h"

namespace {

using testing_support::TempDir;
using tools::EntryType;
using tools::WalkEntry;
using tools::WalkStep;

// One visited entry: its path relative to the walk's start, with "." standing for the start
// itself, plus the depth and type the walk reported.
struct Seen {
    std::string rel;
    size_t depth;
    EntryType type;
};

// Walks the whole tree under dir and records every visit in order; step, when given, supplies each
// visit's reply, otherwise the walk always continues.
std::vector<Seen> walk_all(const TempDir& dir, tools::WalkOptions options = {},
                           std::function<WalkStep(const WalkEntry&)> step = nullptr) {
    // The user's global excludes file is skipped, so rules from outside the temporary tree cannot
    // hide entries and change the counts.
    options.global_excludes = tools::GlobalExcludes::Skip;
    std::vector<Seen> seen;
    tools::walk(dir.path(), options, [&](const WalkEntry& e) {
        // Strips the start and the slash after it: with start /tmp/t and path /tmp/t/a/b the entry
        // is recorded as a/b.
        std::string rel = e.depth == 0 ? "." : std::string(e.path.substr(dir.path().size() + 1));
        seen.push_back({rel, e.depth, e.type});
        return step ? step(e) : WalkStep::Continue;
    });
    return seen;
}

std::map<std::string, Seen> by_path(const std::vector<Seen>& seen) {
    std::map<std::string, Seen> out;
    // Keyed by relative path, so a path met twice keeps only its last record; looking up a missing
    // path with [] inserts a default record rather than failing.
    for (const auto& s : seen) out[s.rel] = s;
    return out;
}

TEST(Walk, DepthFirstWithHiddenEntriesAndNoLinksFollowed) {
    TempDir dir;
    dir.write("a/b/c.txt", "");
    dir.write("a/d.txt", "");
    dir.write(".env", "");
    dir.write(".hidden/x", "");
    dir.write("z.txt", "");
    ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

    auto seen = walk_all(dir);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].rel, ".");
    EXPECT_EQ(seen[0].type, EntryType::Dir);
    auto all = by_path(seen);
    // Eleven: the start, a, a/b, a/b/c.txt, a/d.txt, .env, .hidden, .hidden/x, z.txt, link and
    // fifo; nothing reached through the link may add to the count.
    EXPECT_EQ(all.size(), 11u);
    EXPECT_EQ(all["a/b"].depth, 2u);
    EXPECT_EQ(all["a/b/c.txt"].type, EntryType::File);
    EXPECT_EQ(all[".hidden/x"].type, EntryType::File);
    EXPECT_EQ(all["link"].type, EntryType::Symlink);
    EXPECT_EQ(all["fifo"].type, EntryType::Other);
    EXPECT_EQ(all.count("link/d.txt"), 0u);

    // Depth first: a folder's whole subtree follows it before any sibling.
    for (size_t i = 0; i < seen.size(); ++i) {
        // Files have no subtree, and the start's subtree is everything, so only inner folders are
        // checked.
        if (seen[i].type != EntryType::Dir || i == 0) continue;
        std::string prefix = seen[i].rel + "/";
        size_t j = i + 1;
        while (j < seen.size() && seen[j].rel.starts_with(prefix)) ++j;
        // j has run past the block of entries directly after the folder that lie under it; any
        // later entry under the same prefix would mean its subtree was split.
        for (size_t k = j; k < seen.size(); ++k) EXPECT_FALSE(seen[k].rel.starts_with(prefix)) << seen[k].rel;
    }
}

TEST(Walk, IgnoredFoldersAndFilteredEntriesAreNotEntered) {
    TempDir dir;
    dir.write(".gitignore", "build/\n*.log\n");
    dir.write("build/out.o", "");
    dir.write("src/a.log", "");
    dir.write("src/a.c", "");
    dir.write("node_modules/pkg/index.js", "");
    dir.write(".git/config", "");
    tools::WalkOptions options;
    options.filter = tools::walk_skip_dir;
    auto all = by_path(walk_all(dir, options));
    // build/ is dropped as a folder, so nothing inside it is reached either.
    EXPECT_EQ(all.count("build"), 0u);
    EXPECT_EQ(all.count("build/out.o"), 0u);
    EXPECT_EQ(all.count("src/a.log"), 0u);
    EXPECT_EQ(all.count("src/a.c"), 1u);
    // The .gitignore names only build/ and *.log, so the absence of node_modules and .git rests on
    // the filter alone.
    EXPECT_EQ(all.count("node_modules"), 0u);
    EXPECT_EQ(all.count("node_modules/pkg/index.js"), 0u);
    EXPECT_EQ(all.count(".git"), 0u);
    EXPECT_EQ(all.count(".gitignore"), 1u);
}

TEST(Walk, DepthLimitSkipAndStop) {
    TempDir dir;
    dir.write("a/b/c/d.txt", "");
    dir.write("e/f.txt", "");

    tools::WalkOptions shallow;
    shallow.max_depth = 2;
    // A limit of 2 still reports a/b but nothing deeper; a limit of 0 reports only the start.
    for (const auto& s : walk_all(dir, shallow)) EXPECT_LE(s.depth, 2u) << s.rel;
    shallow.max_depth = 0;
    EXPECT_EQ(walk_all(dir, shallow).size(), 1u);

    auto skipped = by_path(walk_all(dir, {}, [](const WalkEntry& e) {
        return e.name == "a" ? WalkStep::SkipDir : WalkStep::Continue;
    }));
    // SkipDir still reports a itself but none of its contents, and the walk goes on to its
    // siblings such as e.
    EXPECT_EQ(skipped.count("a"), 1u);
    EXPECT_EQ(skipped.count("a/b"), 0u);
    EXPECT_EQ(skipped.count("e/f.txt"), 1u);

    size_t visits = 0;
    bool stopped = tools::walk(dir.path(), {}, [&](const WalkEntry&) {
        // The third visit replies Stop: walk returns true and makes no further call, so visits
        // stays at 3.
        return ++visits == 3 ? WalkStep::Stop : WalkStep::Continue;
    });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(visits, 3u);
}

TEST(Walk, StartIsReportedFirstAndAMissingStartYieldsNothing) {
    TempDir dir;
    std::string file = dir.write("one.txt", "x");
    std::vector<std::string> seen;
    // A file given as the start, even with a trailing slash, is reported once, as a file named
    // after its last component.
    tools::walk(file + "/", {}, [&](const WalkEntry& e) {
        seen.emplace_back(e.name);
        EXPECT_EQ(e.type, EntryType::File);
        return WalkStep::Continue;
    });
    EXPECT_EQ(seen, std::vector<std::string>{"one.txt"});
    bool called = false;
    // A start that does not exist yields no visit at all, not even for the start.
    tools::walk(dir / "missing", {}, [&](const WalkEntry&) {
        called = true;
        return WalkStep::Continue;
    });
    EXPECT_FALSE(called);
}

TEST(Walk, NonUtf8NamesAreReportedAsTheyAre) {
    TempDir dir;
    // The name holds a lone byte that is not valid UTF-8; it must come back byte for byte under
    // the same relative path.
    dir.write("caf\xe9.txt", "");
    auto all = by_path(walk_all(dir));
    EXPECT_EQ(all.count("caf\xe9.txt"), 1u);
}

}  // namespace
