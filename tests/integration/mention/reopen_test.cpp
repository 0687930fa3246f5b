// An index reopened from its file finds what changed while it was closed,
// whatever the folders' times say; and the first answer of an opening never
// tells of an older state than the announcements made before it.
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include "fixture.h"
#include "mention/commands.h"

using namespace mention_test;

namespace {

timespec modified(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

// touch -r: the folder's times put back exactly.
void put_back(const std::string& path, timespec when) {
    timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

// Files made right before the index ends, in the second its folder last
// changed as the index saw it (the batch that would report them is dropped
// at the end): closed by the page, or by the program's exit and started
// again (a new registry reading the same file). Several rounds, as a round
// that crosses into the next second proves nothing.
TEST_F(MentionsTest, FilesMadeJustBeforeTheEndAreFoundAtTheReopen) {
    for (bool restart : {false, true}) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE((restart ? "exit and restart, round " : "closed, round ") + std::to_string(round));
            // A folder of its own, made a moment before: the index sees it
            // in the second the files below are made.
            const std::string d = (restart ? "r" : "c") + std::to_string(round);
            ws.write(d + "/base.txt", "x");
            auto idx = open(root);
            ASSERT_TRUE(ready(idx));
            ASSERT_TRUE(settle(idx));
            for (int i = 0; i < 20; ++i) ws.write(d + "/f" + std::to_string(i), "x");
            if (restart) {
                mention_close_all(*mentions);
                make_registry(data.path());
            } else {
                ASSERT_TRUE(close_and_wait(root));
            }
            ASSERT_TRUE(exists(index_file(idx.root_text)));

            // The opening alone finds them: nothing changes after it.
            auto again = open(root);
            ASSERT_TRUE(ready(again));
            EXPECT_EQ(difference(again, on_disk(root)), "");
            ASSERT_TRUE(close_and_wait(root));
        }
    }
}

// A folder whose time is put back after files were made in it while the
// index was closed (touch -r, rsync -a, tar x and cp -a do so).
TEST_F(MentionsTest, AFolderTimePutBackWhileClosedHidesNothing) {
    ws.write("d/old.txt", "x");
    ws.write("d/deep/old.txt", "x");
    {
        auto idx = open(root);
        ASSERT_TRUE(ready(idx));
        ASSERT_TRUE(settle(idx));
        ASSERT_TRUE(close_and_wait(root));
    }
    const timespec d = modified(root + "/d"), deep = modified(root + "/d/deep");
    for (int i = 0; i < 20; ++i) ws.write("d/new" + std::to_string(i) + ".txt", "x");
    ws.write("d/made/inside.txt", "x");
    ws.write("d/deep/new.txt", "x");
    std::filesystem::remove(root + "/d/old.txt");
    put_back(root + "/d/deep", deep);
    put_back(root + "/d", d);

    auto idx = open(root);
    ASSERT_TRUE(ready(idx));
    EXPECT_EQ(difference(idx, on_disk(root)), "");
}

// The page's first answer for a workspace: while its first walk or load
// runs it says so, and it is never older than an announcement made before
// it. Walked and loaded openings, several rounds each, as the worker runs
// beside the answer.
TEST_F(MentionsTest, TheFirstAnswerIsNeverOlderThanTheAnnouncementsBeforeIt) {
    for (bool from_file : {false, true}) {
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE((from_file ? "loaded, round " : "walked, round ") + std::to_string(round));
            const std::string name = (from_file ? "l" : "w") + std::to_string(round);
            const std::string r = real(ws.mkdir(name));
            for (int i = 0; i < 50; ++i) ws.write(name + "/f" + std::to_string(i % 5) + "/" + std::to_string(i), "x");
            const size_t on_disk_count = on_disk(r).size();
            if (from_file) {
                auto first = open(r);
                ASSERT_TRUE(ready(first));
                ASSERT_TRUE(settle(first));
                ASSERT_TRUE(close_and_wait(r));
            }
            const size_t seen_before = events();
            auto status = ws_index_open_blocking(*mentions, r);
            ASSERT_TRUE(status) << status.error();
            if (auto h = handle(status->root)) track(h->alive);
            uint64_t newest = 0;
            auto list = event_list();
            for (size_t i = seen_before; i < list.size(); ++i)
                if (list[i].first == status->root) newest = std::max(newest, list[i].second);
            EXPECT_GE(status->revision, newest);
            if (!status->indexing) {
                EXPECT_EQ(status->count, on_disk_count);
            }
            ASSERT_TRUE(close_and_wait(r));
        }
    }
}
