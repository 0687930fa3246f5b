#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "mention/refresh.h"
#include "mention/walk.h"
#include "support/temp_dir.h"

using namespace mention;
using testing_support::TempDir;

namespace {

class RefreshTest : public testing::Test {
protected:
    void SetUp() override {
        char buf[PATH_MAX];
        root = ::realpath(ws.path().c_str(), buf);
    }
    Refresh r() { return Refresh{root, state, stop, stamps, watch}; }
    // The index as a full walk makes it now, its folders' stamps included.
    void index_now() {
        ASSERT_TRUE(mention_rewalk_all(r()).has_value());
        watched.clear();
        state.revision = 0;
        state.dirty = false;
    }
    std::set<std::string> paths() const {
        std::set<std::string> out;
        for (const EntryView e : state.entries) out.insert(std::string(e.path));
        return out;
    }
    std::optional<EntryView> find(std::string_view p) const {
        size_t i = mention_index_find(state.entries, p);
        if (i < state.entries.size() && state.entries[i].path == p) return state.entries[i];
        return std::nullopt;
    }
    void set_mtime(std::string_view rel, time_t secs) {
        timespec times[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, mention_join(root, rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // Pretends the index saw an older time for a folder, as after a change
    // the watcher missed.
    void forget_time(std::string_view rel) {
        size_t i = mention_index_find(state.entries, rel);
        ASSERT_LT(i, state.entries.size());
        state.entries.set_mtime(i, 1);
    }

    TempDir ws;
    std::string root;
    IndexState state;
    std::atomic<bool> stop{false};
    FolderStamps stamps;
    std::vector<std::string> watched;
    WatchFolder watch = [this](const std::string& f) { watched.push_back(f); };
};

}  // namespace

TEST_F(RefreshTest, RescanReconcilesChildrenAndWalksNewFolders) {
    ws.write("d/keep.txt", "x");
    ws.write("d/gone.txt", "x");
    ws.write("d/swap", "x");
    ws.write("d/old/inner.txt", "x");
    index_now();

    std::filesystem::remove(ws / "d/gone.txt");
    std::filesystem::remove(ws / "d/swap");
    ws.write("d/swap/child.txt", "x");  // a file replaced by a folder
    std::filesystem::remove_all(ws / "d/old");
    ws.write("d/new/deeper/n.txt", "x");
    set_mtime("d/keep.txt", 1000);

    mention_rescan_folder(r(), "d");
    EXPECT_EQ(paths(), (std::set<std::string>{"d", "d/keep.txt", "d/new", "d/new/deeper", "d/new/deeper/n.txt",
                                              "d/swap", "d/swap/child.txt"}));
    EXPECT_EQ(find("d/keep.txt")->mtime, 1000u);
    EXPECT_EQ(find("d/swap")->kind, 1);
    EXPECT_EQ(std::set<std::string>(watched.begin(), watched.end()),
              (std::set<std::string>{"d/new", "d/new/deeper", "d/swap"}));
    EXPECT_TRUE(state.dirty);
}

TEST_F(RefreshTest, RescanOfAVanishedFolderRemovesItsSubtree) {
    ws.write("d/e/f.txt", "x");
    ws.write("keep.txt", "x");
    index_now();
    std::filesystem::remove_all(ws / "d");
    ws.write("d", "now a file");
    mention_rescan_folder(r(), "d");
    EXPECT_EQ(paths(), (std::set<std::string>{"keep.txt"}));
    mention_rescan_folder(r(), "");
    EXPECT_EQ(paths(), (std::set<std::string>{"d", "keep.txt"}));
    EXPECT_EQ(find("d")->kind, 0);
}

TEST_F(RefreshTest, RewalkAppliesChangedIgnoreFiles) {
    ws.write("x/a.log", "x");
    ws.write("x/y/b.log", "x");
    ws.write("x/c.txt", "x");
    ws.write("x/.gitignore", "*.txt\n");
    index_now();
    EXPECT_FALSE(find("x/c.txt"));
    ws.write("x/.gitignore", "*.log\n");
    mention_rewalk_subtree(r(), "x");
    EXPECT_EQ(paths(), (std::set<std::string>{"x", "x/.gitignore", "x/c.txt", "x/y"}));
    EXPECT_EQ(watched, std::vector<std::string>{"x/y"});
}

// The re-walk lists the folder itself anew, so its time is the disk's and
// the next staleness pass has no reason to rescan it.
TEST_F(RefreshTest, RewalkTakesTheFolderTime) {
    ws.write("x/a.txt", "x");
    ws.write("x/.gitignore", "*.log\n");
    index_now();
    ws.write("x/b.txt", "x");
    set_mtime("x", 4000);
    mention_rewalk_subtree(r(), "x");
    EXPECT_EQ(find("x")->mtime, 4000u);
    EXPECT_TRUE(find("x/b.txt"));
    EXPECT_EQ(mention_stale_check(r()), 1u);  // the root only
}

TEST_F(RefreshTest, StopDiscardsAWalk) {
    ws.write("x/a.txt", "x");
    index_now();
    ws.write("x/b.txt", "x");
    stop = true;
    mention_rewalk_subtree(r(), "x");
    mention_rescan_folder(r(), "x");
    EXPECT_EQ(paths(), (std::set<std::string>{"x", "x/a.txt"}));
    EXPECT_EQ(state.revision, 0u);
}

TEST_F(RefreshTest, StalenessPassFollowsFolderTimes) {
    ws.write("a/b/c.txt", "x");
    ws.write("z/old.txt", "x");
    index_now();
    ws.write("a/b/new.txt", "x");      // b's time changes
    ws.write("fresh/sub/s.txt", "x");  // the root's time changes
    std::filesystem::remove_all(ws / "z");
    forget_time("a/b");

    size_t n = mention_stale_check(r());
    EXPECT_EQ(paths(),
              (std::set<std::string>{"a", "a/b", "a/b/c.txt", "a/b/new.txt", "fresh", "fresh/sub", "fresh/sub/s.txt"}));
    // The root and a/b were rescanned; the vanished z is not counted.
    EXPECT_EQ(n, 2u);
}

TEST_F(RefreshTest, StalenessPassFollowsIgnoreFiles) {
    ws.write("p/.gitignore", "*.log\n");
    ws.write("p/a.log", "x");
    ws.write("p/a.txt", "x");
    ws.write("q/b.log", "x");
    index_now();
    ASSERT_FALSE(find("p/a.log"));

    // Touched (same content): re-walked. Deleted: re-walked too.
    set_mtime("p/.gitignore", 12345);
    EXPECT_GE(mention_stale_check(r()), 1u);
    EXPECT_EQ(find("p/.gitignore")->mtime, 12345u);
    std::filesystem::remove(ws / "p/.gitignore");
    mention_stale_check(r());
    EXPECT_TRUE(find("p/a.log"));
    EXPECT_FALSE(find("p/.gitignore"));

    // A new .gitignore in q (q's time changes, so its rescan finds it; the
    // re-walk of q then applies it).
    ws.write("q/.gitignore", "*.log\n");
    forget_time("q");
    mention_stale_check(r());
    EXPECT_TRUE(find("q/.gitignore"));
    EXPECT_FALSE(find("q/b.log"));
}

TEST_F(RefreshTest, NewFolderWalksShareTheEntryBudget) {
    ws.write("n/deep/file.txt", "x");
    state.pending_entries.assign(300000, mention_entry_new("pending", 0, false));
    mention_rescan_folder(r(), "");
    // The one-level rescan adds n itself; its in-depth walk admits nothing.
    EXPECT_EQ(paths(), (std::set<std::string>{"n"}));
}

// Each new folder is watched before it is read: what appears in it once it
// is watched (a watch set up there would tell of it) is found by the walk.
TEST_F(RefreshTest, NewFoldersAreWatchedBeforeTheyAreRead) {
    watch = [this](const std::string& f) {
        watched.push_back(f);
        ws.write(f + "/late.txt", "x");
    };
    auto all_late_files_indexed = [&] {
        for (const auto& f : watched)
            if (!find(f + "/late.txt")) return testing::AssertionFailure() << f << "/late.txt is missing";
        return testing::AssertionSuccess();
    };
    ws.write("keep.txt", "x");
    ws.write("x/.gitignore", "y/\n");
    ws.write("x/y/z/f.txt", "x");
    index_now();

    ws.write("n/a/b/f.txt", "x");
    mention_rescan_folder(r(), "");
    EXPECT_EQ(watched, (std::vector<std::string>{"n", "n/a", "n/a/b"}));
    EXPECT_TRUE(all_late_files_indexed());

    watched.clear();
    ws.write("x/.gitignore", "# nothing\n");
    mention_rewalk_subtree(r(), "x");
    EXPECT_EQ(std::set<std::string>(watched.begin(), watched.end()), (std::set<std::string>{"x/y", "x/y/z"}));
    EXPECT_TRUE(all_late_files_indexed());

    watched.clear();
    ws.write("s/t/f.txt", "x");
    mention_stale_check(r());
    EXPECT_EQ(std::set<std::string>(watched.begin(), watched.end()), (std::set<std::string>{"s", "s/t"}));
    EXPECT_TRUE(all_late_files_indexed());
}

// A write changes no folder's time, nor does a removal once the folder's
// time is put back: the walk that checks an index read from its file finds
// them, and leaves an index that matches alone.
TEST_F(RefreshTest, WholeRewalkFindsWhatFolderTimesMiss) {
    ws.write("d/written.txt", "x");
    ws.write("d/gone.txt", "x");
    ws.write("d/same.txt", "x");
    for (int i = 0; i < 4200; ++i) ws.write("m/f" + std::to_string(10000 + i), "x");
    set_mtime("d/written.txt", 1000);
    set_mtime("d", 2000);
    index_now();

    set_mtime("d/written.txt", 5000);
    std::filesystem::remove(ws / "d/gone.txt");
    ws.write("d/new.txt", "x");
    set_mtime("d", 2000);
    set_mtime("m/f10000", 6000);
    set_mtime("m/f14199", 7000);
    const auto same = find("d/same.txt")->mtime;
    ASSERT_EQ(mention_rewalk_all(r()), false);
    EXPECT_EQ(find("d/written.txt")->mtime, 5000u);
    EXPECT_FALSE(find("d/gone.txt"));
    EXPECT_TRUE(find("d/new.txt"));
    EXPECT_EQ(find("d/same.txt")->mtime, same);
    EXPECT_EQ(find("m/f10000")->mtime, 6000u);
    EXPECT_EQ(find("m/f14199")->mtime, 7000u);
    EXPECT_EQ(paths().size(), 4200u + 5u);
    EXPECT_EQ(std::set<std::string>(watched.begin(), watched.end()), (std::set<std::string>{"d", "m"}));

    stop = true;
    EXPECT_EQ(mention_rewalk_all(r()), std::nullopt);
    EXPECT_EQ(paths().size(), 4200u + 5u);
}

// Another folder under a known name (two folders that swap names, one made
// in the place of one moved away) is listed anew in depth by the rescan of
// its parent, and by the staleness pass even when its time and its
// parent's are put back to the nanosecond; a time that differs only below
// the second is a change.
TEST_F(RefreshTest, AFolderIsKnownByItsStampNotItsName) {
    ws.write("a/from-a.txt", "x");
    ws.write("a/sub/deep-a.txt", "x");
    ws.write("b/from-b.txt", "x");
    ws.write("p/c/c.txt", "x");
    index_now();
    auto all_on_disk = [&] {
        std::set<std::string> out;
        mention_walk(root, "", false, stop, 300000, [&](IndexEntry e) { out.insert(e.path); });
        return out;
    };
    auto mtime_of = [&](const std::string& rel) {
        struct stat st {};
        EXPECT_EQ(::stat((ws / rel).c_str(), &st), 0) << rel;
        return st.st_mtim;
    };
    auto put_back = [&](const std::string& rel, timespec when) {
        timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, (ws / rel).c_str(), times, 0), 0) << rel;
    };

    std::filesystem::rename(ws / "a", ws / "t");
    std::filesystem::rename(ws / "b", ws / "a");
    std::filesystem::rename(ws / "t", ws / "b");
    mention_rescan_folder(r(), "");
    EXPECT_EQ(paths(), all_on_disk());
    EXPECT_TRUE(find("b/sub/deep-a.txt"));

    // Replaced while nothing watched, every time put back as it was.
    const timespec p = mtime_of("p"), c = mtime_of("p/c");
    std::filesystem::rename(ws / "p/c", ws / "c.old");
    ws.write("p/c/other.txt", "x");
    put_back("p/c", c);
    put_back("p", p);
    EXPECT_EQ(mention_stale_check(r()), 2u);  // the root, and p/c walked anew
    EXPECT_EQ(paths(), all_on_disk());

    // A file made in the second the folder was last listed.
    timespec same_second = mtime_of("p/c");
    ws.write("p/c/same-second.txt", "x");
    same_second.tv_nsec ^= 1;
    put_back("p/c", same_second);
    EXPECT_EQ(mention_stale_check(r()), 2u);
    EXPECT_TRUE(find("p/c/same-second.txt"));
}
