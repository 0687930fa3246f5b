// Folders that change places while their workspace is open or opening: two
// folders that swap names, a folder moved away (out of the workspace or
// beside itself) with a new one made at its old path. Each ends with the
// index equal to a fresh walk within the fake time of one batch's longest
// gathering (the 90-second pass never runs), and stays so for files made
// afterwards, which only the watches of the folders now at those paths
// report.
#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "mention/commands.h"

using namespace mention_test;

namespace {

// Folder `name` holding files of its own and a subfolder.
void fill(const TempDir& ws, const std::string& prefix, const std::string& name, int files) {
    for (int i = 0; i < files; ++i) ws.write(prefix + name + "/" + name + "-" + std::to_string(i) + ".txt", "x");
    ws.write(prefix + name + "/sub/" + name + "-deep.txt", "x");
}

void put(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "x";
}

void swap_names(const std::string& a, const std::string& b) {
    std::filesystem::rename(a, a + ".swap");
    std::filesystem::rename(b, a);
    std::filesystem::rename(a + ".swap", b);
}

std::vector<IndexEntry> saved_entries(const std::string& file, const std::string& root_text) {
    auto loaded = mention_index_load(file, root_text);
    if (!std::holds_alternative<LoadedIndex>(loaded)) return {};
    return std::get<LoadedIndex>(loaded).entries.to_vector();
}

}  // namespace

TEST_F(MentionsTest, TwoFoldersThatSwapNamesKeepTheirOwnFiles) {
    fill(ws, "", "a", 10);
    fill(ws, "", "b", 12);
    auto idx = open(root);
    ASSERT_TRUE(ready(idx));
    ASSERT_TRUE(settle(idx));

    swap_names(root + "/a", root + "/b");
    auto disk = on_disk(root);
    EXPECT_TRUE(close_batches([&] { return difference(idx, disk).empty(); }, BATCH_LONGEST)) << difference(idx, disk);

    // Each is reported under its new name by the watch that followed it.
    ws.write("a/after-a.txt", "x");
    ws.write("b/after-b.txt", "x");
    ws.write("a/sub/after-sub.txt", "x");
    ws.mkdir("b/sub/newer");
    disk = on_disk(root);
    EXPECT_TRUE(close_batches([&] { return difference(idx, disk).empty(); }, BATCH_LONGEST)) << difference(idx, disk);

    ASSERT_TRUE(close_and_wait(root));
    EXPECT_EQ(difference(saved_entries(index_file(idx.root_text), idx.root_text), disk), "");
}

// Pairs of folders swap names while the opening walks them (or walks them to
// check the index read from its file). A race, so several rounds, each in a
// workspace of its own.
TEST_F(MentionsTest, FoldersSwappedWhileTheIndexOpens) {
    constexpr int PAIRS = 40;
    for (bool from_file : {false, true}) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE((from_file ? "loaded, round " : "walked, round ") + std::to_string(round));
            const std::string name = (from_file ? "l" : "w") + std::to_string(round);
            const std::string r = real(ws.mkdir(name));
            for (int p = 0; p < PAIRS; ++p) {
                fill(ws, name + "/", "p" + std::to_string(p) + "a", 25);
                fill(ws, name + "/", "p" + std::to_string(p) + "b", 25);
            }
            if (from_file) {
                auto first = open(r);
                ASSERT_TRUE(ready(first));
                ASSERT_TRUE(settle(first));
                ASSERT_TRUE(close_and_wait(r));
                ASSERT_TRUE(exists(index_file(first.root_text)));
            }
            // The swaps start with the opening's first announcement.
            auto go = std::make_shared<std::atomic<bool>>(false);
            testing_support::Background<void> swapping(
                [go, r] {
                    if (!wait_for([&] { return go->load(); })) return;
                    for (int p = 0; p < PAIRS; ++p)
                        swap_names(r + "/p" + std::to_string(p) + "a", r + "/p" + std::to_string(p) + "b");
                },
                [go] { go->store(true); });
            on_event = [go] { go->store(true); };
            auto idx = open(r);
            ASSERT_TRUE(ready(idx));
            on_event = nullptr;
            swapping.get();
            const auto disk = on_disk(r);
            EXPECT_TRUE(close_batches([&] { return difference(idx, disk).empty(); }, BATCH_LONGEST))
                << difference(idx, disk);
            ASSERT_TRUE(close_and_wait(r));
        }
    }
}

// `mv gen elsewhere; mkdir gen`, with elsewhere outside the workspace or
// beside gen: the old files go, the new folder is watched and listed, and
// what happens in the moved folder later is not filed under its old path.
TEST_F(MentionsTest, AFolderMovedAwayAndMadeAgainIsListedAnew) {
    TempDir outside;
    struct Case {
        const char* name;
        std::string away;
    } cases[] = {
        {"moved out of the workspace", outside / "away"},
        {"moved beside itself", root + "/gen.old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fill(ws, "", "gen", 10);
        ws.write("keep/k.txt", "x");
        auto idx = open(root);
        ASSERT_TRUE(ready(idx));
        ASSERT_TRUE(settle(idx));

        std::filesystem::rename(root + "/gen", c.away);
        ASSERT_TRUE(std::filesystem::create_directory(root + "/gen"));
        auto disk = on_disk(root);
        EXPECT_TRUE(close_batches([&] { return difference(idx, disk).empty(); }, BATCH_LONGEST))
            << difference(idx, disk);

        put(c.away + "/late.txt");
        put(c.away + "/sub/late.txt");
        ws.write("gen/new.txt", "x");
        disk = on_disk(root);
        EXPECT_TRUE(close_batches([&] { return difference(idx, disk).empty(); }, BATCH_LONGEST))
            << difference(idx, disk);
        // A later batch brings nothing of the moved folder either.
        ws.write("keep/marker.txt", "x");
        disk = on_disk(root);
        EXPECT_TRUE(close_batches([&] { return difference(idx, disk).empty(); }, BATCH_LONGEST))
            << difference(idx, disk);

        ASSERT_TRUE(close_and_wait(root));
        std::filesystem::remove_all(c.away);
        std::filesystem::remove_all(root);
        std::filesystem::create_directory(root);
        std::filesystem::remove(index_file(mention_root_text(root)));
    }
}
