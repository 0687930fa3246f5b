// The index against the disk after ordinary ways of changing a workspace
// that race the worker: a tree copied in, a folder removed and made again,
// folders made while the index was closed, files changed while it loads.
// Each ends with the index equal to a fresh walk, within the fake time of a
// few batches: far less than the 90 s of the staleness pass, which never
// runs here.
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include "fixture.h"
#include "mention/commands.h"
#include "mention/walk.h"

using namespace mention_test;

namespace {

void set_time(const std::string& path, time_t secs) {
    timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

// cp -a fills a folder while a batch already walks it, then sets the
// folders' times back: nothing it made may be missed. A race, so several
// rounds, each into a workspace of its own (its own worker and clock budget).
TEST_F(MentionsTest, ATreeCopiedIntoAnOpenWorkspaceArrivesWhole) {
    TempDir source;
    for (int f = 0; f < 8; ++f)
        for (int s = 0; s < 4; ++s)
            for (int n = 0; n < 100; ++n)
                source.write("tree/f" + std::to_string(f) + "/s" + std::to_string(s) + "/n" + std::to_string(n), "x");
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string r = real(ws.mkdir("r" + std::to_string(round)));
        ws.write("r" + std::to_string(round) + "/before.txt", "x");
        auto idx = open(r);
        ASSERT_TRUE(ready(idx));
        ASSERT_TRUE(settle(idx));

        const std::string cmd = "cp -a '" + source.path() + "/tree' '" + r + "/copy'";
        testing_support::Background<int> copying([cmd] { return std::system(cmd.c_str()); });
        // Batches close as they fall due while the copy runs.
        (void)close_batches([&] { return copying.ready(); }, 40s);
        ASSERT_EQ(copying.get(), 0);
        const auto disk = on_disk(r);
        ASSERT_GT(disk.size(), 3200u);
        EXPECT_TRUE(close_batches([&] { return difference(idx, disk).empty(); }, 20s)) << difference(idx, disk);

        auto h = handle(idx.root_text);
        ws_index_close(*mentions, r);
        ASSERT_TRUE(wait_for([&] { return !h->alive->load(); }));
    }
}

// The system drops the watch of a removed folder; the folder made again in
// its place (within one batch) must be watched again, the root too.
TEST_F(MentionsTest, AFolderRemovedAndMadeAgainIsWatchedAgain) {
    for (const std::string folder : {"d", ""}) {
        SCOPED_TRACE(folder.empty() ? "the root" : folder);
        const std::string dir = folder.empty() ? root : root + "/" + folder;
        const std::string prefix = folder.empty() ? "" : folder + "/";
        ws.write(prefix + "old.txt", "x");
        ws.write("keep/k.txt", "x");
        auto idx = open(root);
        ASSERT_TRUE(ready(idx));
        ASSERT_TRUE(settle(idx));

        std::filesystem::remove_all(dir);
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        auto disk = on_disk(root);
        EXPECT_TRUE(close_batches([&] { return difference(idx, disk).empty(); })) << difference(idx, disk);

        // Only a watch of the new folder reports these.
        ws.write(prefix + "new.txt", "x");
        ws.mkdir(prefix + "sub");
        disk = on_disk(root);
        EXPECT_TRUE(close_batches([&] { return difference(idx, disk).empty(); })) << difference(idx, disk);

        auto h = handle(idx.root_text);
        ws_index_close(*mentions, root);
        ASSERT_TRUE(wait_for([&] { return !h->alive->load(); }));
        std::filesystem::remove_all(root);
        std::filesystem::create_directory(root);
        std::filesystem::remove(index_file(mention_root_text(root)));
    }
}

// Folders made while the index was closed are walked by the load's check;
// files arrive in them from the load's first announcement (its entries are
// in, nothing is watched yet) to its last.
TEST_F(MentionsTest, FoldersMadeWhileClosedKeepWhatIsWrittenDuringTheLoad) {
    ws.write("a/x.txt", "x");
    {
        auto idx = open(root);
        ASSERT_TRUE(ready(idx));
        ASSERT_TRUE(settle(idx));
        auto h = handle(idx.root_text);
        ws_index_close(*mentions, root);
        ASSERT_TRUE(wait_for([&] { return !h->alive->load(); }));
        ASSERT_TRUE(exists(index_file(idx.root_text)));
    }
    for (int f = 0; f < 20; ++f)
        for (int n = 0; n < 300; ++n) ws.write("n" + std::to_string(f) + "/old" + std::to_string(n), "x");

    auto go = std::make_shared<std::atomic<bool>>(false);
    auto writing = std::make_shared<std::atomic<bool>>(true);
    testing_support::Background<void> writer(
        [this, go, writing] {
            if (!wait_for([&] { return go->load() || !writing->load(); })) return;
            for (int i = 0; writing->load() && i < 3000; ++i)
                ws.write("n" + std::to_string(i % 20) + "/w" + std::to_string(i), "x");
        },
        [writing] { writing->store(false); });
    auto announced = std::make_shared<std::atomic<int>>(0);
    // Writing ends with the start phase: no later write into a folder
    // makes up for one the check missed.
    on_event = [announced, go, writing] {
        if (++*announced == 1) go->store(true);
        if (*announced == 2) writing->store(false);
    };
    auto idx = open(root);
    ASSERT_TRUE(ready(idx));
    on_event = nullptr;
    writer.get();
    const auto disk = on_disk(root);
    EXPECT_TRUE(close_batches([&] { return difference(idx, disk).empty(); }, 20s)) << difference(idx, disk);
}

// A file written, and one removed with its folder's time put back, after
// the index file was read but before any watch was set.
TEST_F(MentionsTest, ChangesDuringTheLoadAreApplied) {
    ws.write("d/written.txt", "x");
    ws.write("d/gone.txt", "x");
    set_time(root + "/d/written.txt", 1000);
    set_time(root + "/d", 2000);
    {
        auto idx = open(root);
        ASSERT_TRUE(ready(idx));
        ASSERT_TRUE(settle(idx));
        auto h = handle(idx.root_text);
        ws_index_close(*mentions, root);
        ASSERT_TRUE(wait_for([&] { return !h->alive->load(); }));
        ASSERT_TRUE(exists(index_file(idx.root_text)));
    }
    // The load's first announcement: its entries are in, nothing is
    // watched or checked yet.
    auto announced = std::make_shared<std::atomic<int>>(0);
    on_event = [this, announced] {
        if (++*announced != 1) return;
        set_time(root + "/d/written.txt", 5000);
        std::filesystem::remove(root + "/d/gone.txt");
        set_time(root + "/d", 2000);
    };
    auto idx = open(root);
    ASSERT_TRUE(ready(idx));
    on_event = nullptr;
    const auto disk = on_disk(root);
    EXPECT_TRUE(close_batches([&] { return difference(idx, disk).empty(); })) << difference(idx, disk);
}
