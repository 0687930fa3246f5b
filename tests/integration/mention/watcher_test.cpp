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
            if (!r.error && r.event.unwatched && r.event.paths == std::vector<std::string>{path}) return true;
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
    ASSERT_TRUE((*watcher)->add(dir));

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
    EXPECT_FALSE((*watcher)->add(dir + "/missing"));
    EXPECT_FALSE((*watcher)->add(real(tmp / "file")));  // folders only
    ASSERT_TRUE((*watcher)->add(dir));
    EXPECT_TRUE((*watcher)->remove(dir));
    EXPECT_FALSE((*watcher)->remove(dir));
    tmp.write("w/after.txt", "x");

    // A second watched folder shows that events flow; none came from w.
    const std::string other = real(tmp.mkdir("o"));
    ASSERT_TRUE((*watcher)->add(other));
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
    ASSERT_TRUE((*watcher)->add(a));
    std::filesystem::rename(a, b);
    ASSERT_TRUE((*watcher)->add(b));  // the same folder: the old name is forgotten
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
    ASSERT_TRUE((*watcher)->add(dir));
    ASSERT_TRUE((*watcher)->add(own));
    ASSERT_TRUE((*watcher)->add(other));
    ASSERT_TRUE((*watcher)->remove(own));

    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(own);
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    EXPECT_TRUE(wait_for([&] { return rec.saw_unwatched(dir); }));
    tmp.write("w/unseen.txt", "x");
    ASSERT_TRUE((*watcher)->add(dir));
    tmp.write("w/seen.txt", "x");
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::Create, dir + "/seen.txt"); }));
    EXPECT_FALSE(rec.saw(WatchKind::Create, dir + "/unseen.txt"));

    // Events are in order: once the marker is seen, no word of `own` came.
    tmp.write("o/marker", "x");
    EXPECT_TRUE(wait_for([&] { return rec.saw(WatchKind::Create, other + "/marker"); }));
    EXPECT_FALSE(rec.saw_unwatched(own));
}
