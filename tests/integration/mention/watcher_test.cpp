// The inotify watcher against a real folder.
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "mention/watcher.h"
#include "support/temp_dir.h"

using namespace mention;
using testing_support::TempDir;
using testing_support::wait_for;

namespace {

class Recorder {
public:
    FileWatcher::Handler handler() {
        return [this](WatchResult r) {
            std::lock_guard lock(m_mutex);
            m_results.push_back(std::move(r));
        };
    }
    bool saw(WatchKind kind, const std::string& path) {
        std::lock_guard lock(m_mutex);
        for (const auto& r : m_results)
            if (!r.error && r.event.kind == kind && !r.event.paths.empty() && r.event.paths[0] == path) return true;
        return false;
    }
    bool saw_unwatched(const std::string& path) {
        std::lock_guard lock(m_mutex);
        for (const auto& r : m_results)
            if (!r.error && r.event.kind == WatchKind::Unwatched && r.event.paths == std::vector<std::string>{path})
                return true;
        return false;
    }
    size_t count() {
        std::lock_guard lock(m_mutex);
        return m_results.size();
    }

private:
    std::mutex m_mutex;
    std::vector<WatchResult> m_results;
};

std::string real(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf);
}

}  // namespace

TEST(FileWatcher, ReportsChangesInAWatchedFolder) {
    TempDir tmp;
    const std::string dir = real(tmp.mkdir("w"));
    tmp.write("w/existing.txt", "a");
    Recorder rec;
    auto watcher = FileWatcher::create(rec.handler());
    ASSERT_TRUE(watcher) << watcher.error();
    ASSERT_EQ((*watcher)->add(dir), WatchAdd::Added);

    tmp.write("w/new.txt", "x");
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::Create, dir + "/new.txt"); }));
    tmp.write("w/existing.txt", "more");
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::ModifyData, dir + "/existing.txt"); }));
    std::filesystem::permissions(dir + "/existing.txt", std::filesystem::perms::owner_read);
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::ModifyMetadata, dir + "/existing.txt"); }));
    std::filesystem::rename(dir + "/new.txt", dir + "/renamed.txt");
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::ModifyName, dir + "/renamed.txt"); }));
    EXPECT_TRUE(rec.saw(WatchKind::ModifyName, dir + "/new.txt"));
    std::filesystem::remove(dir + "/renamed.txt");
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::Remove, dir + "/renamed.txt"); }));
    // Subfolders are not covered by the folder's watch.
    tmp.mkdir("w/sub");
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::Create, dir + "/sub"); }));
    size_t before = rec.count();
    tmp.write("w/sub/deep.txt", "x");
    tmp.write("w/marker", "x");
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::Create, dir + "/marker"); }));
    EXPECT_FALSE(rec.saw(WatchKind::Create, dir + "/sub/deep.txt"));
    EXPECT_GT(rec.count(), before);
}

TEST(FileWatcher, RemovedAndRefusedWatches) {
    TempDir tmp;
    const std::string dir = real(tmp.mkdir("w"));
    tmp.write("file", "x");
    Recorder rec;
    auto watcher = FileWatcher::create(rec.handler());
    ASSERT_TRUE(watcher);
    EXPECT_EQ((*watcher)->add(dir + "/missing"), WatchAdd::Refused);
    EXPECT_EQ((*watcher)->add(real(tmp / "file")), WatchAdd::Refused);  // folders only
    ASSERT_EQ((*watcher)->add(dir), WatchAdd::Added);
    EXPECT_TRUE((*watcher)->remove(dir));
    EXPECT_FALSE((*watcher)->remove(dir));
    tmp.write("w/after.txt", "x");

    // A second watched folder shows that events flow; none came from w.
    const std::string other = real(tmp.mkdir("o"));
    ASSERT_EQ((*watcher)->add(other), WatchAdd::Added);
    tmp.write("o/x", "x");
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::Create, other + "/x"); }));
    EXPECT_FALSE(rec.saw(WatchKind::Create, dir + "/after.txt"));
}

TEST(FileWatcher, RenamedFolderKeepsOneWatch) {
    TempDir tmp;
    const std::string a = real(tmp.mkdir("a"));
    const std::string b = real(tmp.path()) + "/b";
    Recorder rec;
    auto watcher = FileWatcher::create(rec.handler());
    ASSERT_TRUE(watcher);
    ASSERT_EQ((*watcher)->add(a), WatchAdd::Added);
    std::filesystem::rename(a, b);
    ASSERT_EQ((*watcher)->add(b), WatchAdd::Added);  // the same folder: the old name is forgotten
    EXPECT_FALSE((*watcher)->remove(a));
    tmp.write("b/x", "x");
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::Create, b + "/x"); }));
    EXPECT_TRUE((*watcher)->remove(b));
}

// A folder removed behind the watcher's back loses its watch, and the owner
// hears of it so that a folder made again in its place can be watched anew;
// a watch the owner removed itself is not announced.
TEST(FileWatcher, AWatchTheSystemDroppedIsAnnounced) {
    TempDir tmp;
    const std::string dir = real(tmp.mkdir("w"));
    const std::string own = real(tmp.mkdir("own"));
    const std::string other = real(tmp.mkdir("o"));
    Recorder rec;
    auto watcher = FileWatcher::create(rec.handler());
    ASSERT_TRUE(watcher);
    ASSERT_EQ((*watcher)->add(dir), WatchAdd::Added);
    ASSERT_EQ((*watcher)->add(own), WatchAdd::Added);
    ASSERT_EQ((*watcher)->add(other), WatchAdd::Added);
    ASSERT_TRUE((*watcher)->remove(own));

    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(own);
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    EXPECT_TRUE(wait_for([&] { return rec.saw_unwatched(dir); }));
    tmp.write("w/unseen.txt", "x");
    ASSERT_EQ((*watcher)->add(dir), WatchAdd::Added);
    tmp.write("w/seen.txt", "x");
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::Create, dir + "/seen.txt"); }));
    EXPECT_FALSE(rec.saw(WatchKind::Create, dir + "/unseen.txt"));

    // Events are in order: once the marker is seen, no word of `own` came.
    tmp.write("o/marker", "x");
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::Create, other + "/marker"); }));
    EXPECT_FALSE(rec.saw_unwatched(own));
}

// A watch follows its folder: two folders that swap names are reported under
// their new names, their subfolders too.
TEST(FileWatcher, WatchesFollowFoldersThatSwapNames) {
    TempDir tmp;
    const std::string root = real(tmp.path());
    tmp.mkdir("a/sub");
    tmp.mkdir("b");
    Recorder rec;
    auto watcher = FileWatcher::create(rec.handler());
    ASSERT_TRUE(watcher);
    for (const char* f : {"", "/a", "/a/sub", "/b"}) ASSERT_EQ((*watcher)->add(root + f), WatchAdd::Added) << f;

    std::filesystem::rename(root + "/a", root + "/t");
    std::filesystem::rename(root + "/b", root + "/a");
    std::filesystem::rename(root + "/t", root + "/b");
    tmp.write("b/from-a.txt", "x");
    tmp.write("b/sub/deep.txt", "x");
    tmp.write("a/from-b.txt", "x");
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::Create, root + "/a/from-b.txt"); }));
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::Create, root + "/b/from-a.txt"); }));
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::Create, root + "/b/sub/deep.txt"); }));
    EXPECT_FALSE(rec.saw(WatchKind::Create, root + "/a/from-a.txt"));
    EXPECT_FALSE(rec.saw(WatchKind::Create, root + "/a/sub/deep.txt"));
}

// A folder moved out of every watched folder loses its watches (its
// subfolders' too) and its owner hears of it; nothing done in it later is
// reported, and a new folder at its old path can be watched.
TEST(FileWatcher, AFolderMovedAwayIsNoLongerWatched) {
    TempDir tmp, outside;
    const std::string root = real(tmp.path());
    tmp.mkdir("o/sub");
    tmp.mkdir("keep");
    Recorder rec;
    auto watcher = FileWatcher::create(rec.handler());
    ASSERT_TRUE(watcher);
    for (const char* f : {"", "/o", "/o/sub", "/keep"}) ASSERT_EQ((*watcher)->add(root + f), WatchAdd::Added) << f;

    const std::string away = real(outside.path()) + "/away";
    std::filesystem::rename(root + "/o", away);
    EXPECT_TRUE(wait_for([&] { return rec.saw_unwatched(root + "/o"); }));
    outside.write("away/late.txt", "x");
    outside.write("away/sub/late.txt", "x");
    tmp.mkdir("o");
    ASSERT_EQ((*watcher)->add(root + "/o"), WatchAdd::Added);
    tmp.write("o/new.txt", "x");
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::Create, root + "/o/new.txt"); }));
    tmp.write("keep/marker", "x");
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::Create, root + "/keep/marker"); }));
    EXPECT_FALSE(rec.saw(WatchKind::Create, root + "/o/late.txt"));
    EXPECT_FALSE(rec.saw(WatchKind::Create, root + "/o/sub/late.txt"));
}
