// The shared folder walker.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/wait.h"
#include "walk/walk.h"

namespace {

using testing_support::TempDir;
using walk::EntryType;
using walk::WalkEntry;
using walk::WalkStep;

// One visit as recorded by walk_all: the path relative to the start ("." for the start), its depth
// and its type.
struct Seen {
    std::string rel;
    size_t depth;
    EntryType type;
};

// Runs the one-thread walk over dir and records each visit in order; step, when given, chooses the
// reply, otherwise every visit continues.
std::vector<Seen> walk_all(const TempDir& dir, walk::WalkOptions options = {},
                           std::function<WalkStep(const WalkEntry&)> step = nullptr) {
    // Skipping the global excludes file keeps the user's own git settings from hiding entries in
    // the temporary tree.
    options.global_excludes = walk::GlobalExcludes::Skip;
    std::vector<Seen> seen;
    walk::walk(dir.path(), options, [&](const WalkEntry& e) {
        // With start /tmp/t and path /tmp/t/a/b this yields a/b; the extra 1 drops the slash after
        // the start.
        std::string rel = e.depth == 0 ? "." : std::string(e.path.substr(dir.path().size() + 1));
        seen.push_back({rel, e.depth, e.type});
        return step ? step(e) : WalkStep::Continue;
    });
    return seen;
}

std::map<std::string, Seen> by_path(const std::vector<Seen>& seen) {
    std::map<std::string, Seen> out;
    // A later record for the same path replaces the earlier one, and std::map keeps the keys
    // sorted rather than in visiting order.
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
    // The start, a, a/b, a/b/c.txt, a/d.txt, .env, .hidden, .hidden/x, z.txt, link and fifo:
    // hidden names are kept and the link is reported, not entered.
    EXPECT_EQ(all.size(), 11u);
    EXPECT_EQ(all["a/b"].depth, 2u);
    EXPECT_EQ(all["a/b/c.txt"].type, EntryType::File);
    EXPECT_EQ(all[".hidden/x"].type, EntryType::File);
    EXPECT_EQ(all["link"].type, EntryType::Symlink);
    EXPECT_EQ(all["fifo"].type, EntryType::Other);
    EXPECT_EQ(all.count("link/d.txt"), 0u);

    // Depth first: a folder's whole subtree follows it before any sibling.
    for (size_t i = 0; i < seen.size(); ++i) {
        // Only inner folders are checked, since the start's subtree is the whole list.
        if (seen[i].type != EntryType::Dir || i == 0) continue;
        std::string prefix = seen[i].rel + "/";
        size_t j = i + 1;
        while (j < seen.size() && seen[j].rel.starts_with(prefix)) ++j;
        // Past the run of entries under the folder, none may lie under it again, or the walk left
        // the folder and came back.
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
    walk::WalkOptions options;
    options.filter = walk::walk_keeps_entry;
    auto all = by_path(walk_all(dir, options));
    EXPECT_EQ(all.count("build"), 0u);
    EXPECT_EQ(all.count("build/out.o"), 0u);
    EXPECT_EQ(all.count("src/a.log"), 0u);
    EXPECT_EQ(all.count("src/a.c"), 1u);
    // Neither node_modules nor .git is named in the .gitignore, so walk_keeps_entry alone must
    // keep them out along with their contents.
    EXPECT_EQ(all.count("node_modules"), 0u);
    EXPECT_EQ(all.count("node_modules/pkg/index.js"), 0u);
    EXPECT_EQ(all.count(".git"), 0u);
    EXPECT_EQ(all.count(".gitignore"), 1u);
}

TEST(Walk, DepthLimitSkipAndStop) {
    TempDir dir;
    dir.write("a/b/c/d.txt", "");
    dir.write("e/f.txt", "");

    walk::WalkOptions shallow;
    shallow.max_depth = 2;
    // No visit may exceed depth 2; with max_depth 0 only the start itself is reported.
    for (const auto& s : walk_all(dir, shallow)) EXPECT_LE(s.depth, 2u) << s.rel;
    shallow.max_depth = 0;
    EXPECT_EQ(walk_all(dir, shallow).size(), 1u);

    auto skipped = by_path(
        walk_all(dir, {}, [](const WalkEntry& e) { return e.name == "a" ? WalkStep::SkipDir : WalkStep::Continue; }));
    // The skipped folder is still reported, but nothing below it is.
    EXPECT_EQ(skipped.count("a"), 1u);
    EXPECT_EQ(skipped.count("a/b"), 0u);
    EXPECT_EQ(skipped.count("e/f.txt"), 1u);

    size_t visits = 0;
    bool stopped = walk::walk(dir.path(), {},
                              [&](const WalkEntry&) { return ++visits == 3 ? WalkStep::Stop : WalkStep::Continue; });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(visits, 3u);
}

TEST(Walk, StartIsReportedFirstAndAMissingStartYieldsNothing) {
    TempDir dir;
    std::string file = dir.write("one.txt", "x");
    std::vector<std::string> seen;
    // A file given as the start, trailing slash and all, is reported once, as a file.
    walk::walk(file + "/", {}, [&](const WalkEntry& e) {
        seen.emplace_back(e.name);
        EXPECT_EQ(e.type, EntryType::File);
        return WalkStep::Continue;
    });
    EXPECT_EQ(seen, std::vector<std::string>{"one.txt"});
    bool called = false;
    // A missing start calls the visitor zero times.
    walk::walk(dir / "missing", {}, [&](const WalkEntry&) {
        called = true;
        return WalkStep::Continue;
    });
    EXPECT_FALSE(called);
}

TEST(Walk, NonUtf8NamesAreReportedAsTheyAre) {
    TempDir dir;
    // A name that is not valid UTF-8 must be reported with its bytes unchanged.
    dir.write("caf\xe9.txt", "");
    auto all = by_path(walk_all(dir));
    EXPECT_EQ(all.count("caf\xe9.txt"), 1u);
}

// A tree wide and deep enough for the helpers to run ahead of the visitor,
// with ignore files at several levels, a negation and folders never entered.
void write_busy_tree(const TempDir& dir) {
    dir.write(".gitignore", "*.log\nskip*/\n!keep.log\n");
    dir.write(".git/HEAD", "");
    dir.write("node_modules/m/x.c", "");
    // 12 top folders of 6 middle folders each, with 9 files per middle folder, give the helpers
    // enough folders to list ahead of the visitor.
    for (int a = 0; a < 12; ++a) {
        std::string top = "d" + std::to_string(a);
        // Only d0, d4 and d8 get a .ignore, so *.tmp is hidden in a third of the tree and kept
        // elsewhere.
        if (a % 4 == 0) dir.write(top + "/.ignore", "*.tmp\n");
        for (int b = 0; b < 6; ++b) {
            std::string mid = top + "/" + (b == 5 ? "skip" : "m") + std::to_string(b);
            for (int f = 0; f < 5; ++f) dir.write(mid + "/f" + std::to_string(f) + ".c", "");
            // deep/er adds two more levels, so the depth-2 case cuts through real subtrees.
            dir.write(mid + "/deep/er/x.c", "");
            dir.write(mid + "/a.log", "");
            dir.write(mid + "/keep.log", "");
            dir.write(mid + "/t.tmp", "");
        }
    }
}

// The parallel walk must meet exactly what the one-thread walk meets, in the
// same order, whatever the helpers list first; stopping and skipping too.
TEST(WalkParallel, MeetsTheEntriesOfTheSerialWalkInItsOrder) {
    TempDir dir;
    write_busy_tree(dir);
    struct Case {
        const char* name;
        size_t max_depth;
        bool filter;
        std::function<WalkStep(const WalkEntry&, size_t)> step;  // with the visit's index
    };
    // Each case runs serially once for the expected list, then in parallel with several helper
    // counts; the step functions make both walks take the same branches at the same visits.
    const Case cases[] = {
        {"everything", SIZE_MAX, false, nullptr},
        {"search filter", SIZE_MAX, true, nullptr},
        {"depth 2", 2, true, nullptr},
        {"skip m1 and d3", SIZE_MAX, true,
         [](const WalkEntry& e, size_t) {
             // The names are matched at any depth; d3 is a top folder and m1 appears under every
             // top folder.
             return e.name == "m1" || e.name == "d3" ? WalkStep::SkipDir : WalkStep::Continue;
         }},
        {"stop at 200", SIZE_MAX, true,
         [](const WalkEntry&, size_t i) { return i == 200 ? WalkStep::Stop : WalkStep::Continue; }},
    };
    // The options are rebuilt for each case, so a filter set for one case does not carry over to
    // the next.
    for (const auto& c : cases) {
        walk::WalkOptions options;
        options.global_excludes = walk::GlobalExcludes::Skip;
        options.max_depth = c.max_depth;
        if (c.filter) options.filter = walk::walk_keeps_entry;
        auto record = [&](std::vector<std::string>& seen, bool parallel) {
            // c is captured by reference and the list through a pointer, so each returned visitor
            // writes into its own list while sharing the case.
            return [&c, out = &seen, parallel](const WalkEntry& e) {
                if (parallel) {
                    // In the parallel walk the visitor never gets an open folder descriptor, only
                    // -1.
                    EXPECT_EQ(e.dir_fd, -1);
                }
                // Path, depth and type are joined into one string, so the comparison reports any
                // mismatch of order or content line by line.
                out->push_back(std::string(e.path) + " " + std::to_string(e.depth) + " " +
                               std::to_string(static_cast<int>(e.type)));
                // The index passed to step is the visit's position, 0 for the start: "stop at 200"
                // stops on the 201st visit.
                return c.step ? c.step(e, out->size() - 1) : WalkStep::Continue;
            };
        };
        std::vector<std::string> want;
        bool want_stopped = walk::walk(dir.path(), options, record(want, false));
        // Fewer than 51 visits would leave too little for the helpers to run ahead, and the
        // comparison would prove little.
        ASSERT_GT(want.size(), 50u) << c.name;
        // Each helper count is run four times, because the order in which the helpers finish can
        // differ from one run to the next.
        for (unsigned threads : {1u, 3u, 8u}) {
            for (int run = 0; run < 4; ++run) {
                SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
                std::vector<std::string> seen;
                bool stopped = walk::walk_parallel(dir.path(), options, threads, record(seen, true));
                EXPECT_EQ(stopped, want_stopped);
                // ASSERT, not EXPECT: once the order differs, further runs of this case would only
                // repeat the failure.
                ASSERT_EQ(seen, want);
            }
        }
    }
}

TEST(WalkParallel, StartsLikeTheSerialWalk) {
    TempDir dir;
    std::string file = dir.write("one.txt", "x");
    // A file start with a trailing slash and a missing start must produce the same list, one entry
    // or none, in both walks.
    for (const std::string& start : {file + "/", dir / "missing"}) {
        std::vector<std::string> want, seen;
        walk::walk(start, {}, [&](const WalkEntry& e) {
            want.emplace_back(e.path);
            return WalkStep::Continue;
        });
        walk::walk_parallel(start, {}, 4, [&](const WalkEntry& e) {
            seen.emplace_back(e.path);
            return WalkStep::Continue;
        });
        EXPECT_EQ(seen, want) << start;
    }
    // Stopping at the start, or skipping it, lists nothing.
    size_t visits = 0;
    // Stop on the start itself makes walk_parallel return true.
    EXPECT_TRUE(walk::walk_parallel(dir.path(), {}, 4, [&](const WalkEntry&) {
        ++visits;
        return WalkStep::Stop;
    }));
    // SkipDir on the start lists nothing under it and is not a stop, so false is returned.
    EXPECT_FALSE(walk::walk_parallel(dir.path(), {}, 4, [&](const WalkEntry&) {
        ++visits;
        return WalkStep::SkipDir;
    }));
    // Each of the two walks called the visitor exactly once, for the start.
    EXPECT_EQ(visits, 2u);
}

// The visitor reaching a folder that a helper is still listing lists it
// itself; the helper's listing, done later, must neither add nor lose an
// entry.
TEST(WalkParallel, AFolderAHelperStillListsIsListedAgainByTheVisitor) {
    TempDir dir;
    for (const char* file : {"first/one.c", "first/two.c", "first/inner/deep/three.c", "first/inner/four.c",
                             "second/five.c", "second/more/six.c", "seven.c"})
        dir.write(file, "");
    walk::WalkOptions options;
    options.global_excludes = walk::GlobalExcludes::Skip;
    // Same shape as the lines of the serial test: path, depth and numeric type.
    auto line = [](const WalkEntry& e) {
        return std::string(e.path) + " " + std::to_string(e.depth) + " " + std::to_string(static_cast<int>(e.type));
    };
    std::vector<std::string> want;
    walk::walk(dir.path(), options, [&](const WalkEntry& e) {
        want.push_back(line(e));
        return WalkStep::Continue;
    });

    // The one helper is held inside the first folder it lists until the
    // visitor has listed that folder too and is visiting its entries.
    std::mutex mutex;
    std::condition_variable changed;
    // Empty until the helper's hook first runs; it also marks that the single hold has been used.
    std::string held;  // the folder the helper holds
    bool released = false;
    // wait_for gives up after kWaitLimit and returns the condition's value, so a hang shows up as
    // a failed EXPECT rather than a stuck test.
    auto wait = [&](std::unique_lock<std::mutex>& lock, const std::function<bool()>& cond) {
        return changed.wait_for(lock, testing_support::kWaitLimit, cond);
    };
    std::vector<std::string> seen;
    walk::walk_parallel(
        dir.path(), options, 1,
        [&](const WalkEntry& e) {
            seen.push_back(line(e));
            std::unique_lock lock(mutex);
            // Only the first depth-1 folder is awaited: the visitor waits until the helper has
            // taken a folder, which must be this one.
            if (e.depth == 1 && e.type == EntryType::Dir && held.empty() && !released) {
                // The helper takes the first folder listed, the one met first.
                EXPECT_TRUE(wait(lock, [&] { return !held.empty(); }));
                EXPECT_EQ(e.path, held);
            }
            // The first visit below the held folder proves the visitor has listed that folder
            // itself; only then is the helper let go.
            if (!held.empty() && e.path.starts_with(held + "/") && !released) {
                released = true;
                changed.notify_all();
            }
            return WalkStep::Continue;
        },
        [&](std::string_view folder) {
            std::unique_lock lock(mutex);
            // Only the first folder is held; the helper's later folders pass through at once.
            if (!held.empty()) return;
            held = folder;
            changed.notify_all();
            // The helper stays blocked inside this listing until the visitor releases it, so its
            // result can only arrive after the visitor's own listing.
            EXPECT_TRUE(wait(lock, [&] { return released; }));
        });
    // The late listing from the helper must leave the list identical to the serial walk's, with no
    // entry duplicated or lost.
    EXPECT_EQ(seen, want);
}

}  // namespace

// A folder swapped for a link to a folder outside the start after the walk
// met it: what the walk lists below it is what was inside, or nothing; never
// the outside folder's names, with one thread or with helpers.
TEST(Walk, AFolderSwappedForALinkAfterItWasMetListsNothingOutside) {
    // The same swap is tried with the one-thread walk and with walk_parallel, each in a fresh
    // temporary tree.
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "one thread");
        TempDir dir;
        dir.write("start/sub/deeper/inside.txt", "");
        dir.write("outside/deeper/OUTSIDE.txt", "");
        const std::string start = dir / "start";
        walk::WalkOptions options;
        options.global_excludes = walk::GlobalExcludes::Skip;
        std::vector<std::string> seen;
        auto visit = [&](const WalkEntry& e) {
            // Drops the start prefix, so start/sub/deeper is recorded as /sub/deeper.
            seen.emplace_back(e.path.substr(start.size()));
            // Entered next: its parent is now a link to the outside twin.
            if (e.name == "deeper") {
                // sub is moved aside and a link to outside takes its name, so the path
                // start/sub/deeper now leads to the folder holding OUTSIDE.txt.
                EXPECT_EQ(::rename((start + "/sub").c_str(), (start + "/moved").c_str()), 0);
                EXPECT_EQ(::symlink((dir / "outside").c_str(), (start + "/sub").c_str()), 0);
            }
            return WalkStep::Continue;
        };
        // No helpers: the visitor lists each folder itself, after the swap.
        if (parallel)
            walk::walk_parallel(start, options, 0, visit);
        else
            walk::walk(start, options, visit);
        // No name from the outside folder may appear, whichever walk ran.
        for (const auto& path : seen) EXPECT_EQ(path.find("OUTSIDE"), std::string::npos) << path;
        // The folder met before the swap is still reported under its original path.
        EXPECT_NE(std::find(seen.begin(), seen.end(), "/sub/deeper"), seen.end());
    }
}
