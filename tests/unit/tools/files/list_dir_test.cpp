#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/unicode.h"
#include "helpers.h"
#include "tools/file_tools.h"

using files_test::real;
using testing_support::TempDir;
using tools::ToolOutcome;

TEST(ListDirTool, FoldersFirstThenByLowerCasedName) {
    TempDir tmp;
    const std::string root = real(tmp.path());
    for (const char* d : {"Beta", "alpha", "\u00c9cole", "zeta"}) tmp.mkdir(std::string("ws/") + d);
    for (const char* f : {"alpha.txt", "B.txt", ".env", "\u00e9t\u00e9.md", "\u0130x", "Zed", "a_b", "a-b"})
        tmp.write(std::string("ws/") + f, "x");
    ::symlink((root + "/ws/alpha").c_str(), (root + "/ws/link-to-folder").c_str());
    tmp.write("ws/bad\xff", "x");

    // Lower-cased keys, byte order: "alpha/" < "beta/" < "zeta/" < "école/";
    // İ lower-cases to "i̇" (i + combining dot), so it sorts among the i's.
    const std::string want =
        "ws (14 entries)\n"
        "alpha/\nBeta/\nzeta/\n\u00c9cole/\n"
        ".env\na-b\na_b\nalpha.txt\nB.txt\nbad\uFFFD\n\u0130x\nlink-to-folder\nZed\n\u00e9t\u00e9.md";
    EXPECT_EQ(tools::list_dir_tool(root, root + "/ws"), ToolOutcome::success(want));
}

TEST(ListDirTool, ShowsAThousandNamesAndCountsTheRest) {
    TempDir tmp;
    const std::string root = real(tmp.path());
    tmp.mkdir("many");
    for (int i = 0; i < 1500; ++i) tmp.write(fmt::format("many/f{:04}", i), "");
    auto r = tools::list_dir_tool(root, root + "/many");
    ASSERT_TRUE(r.ok);
    std::string want = "many (1500 entries)\n";
    for (int i = 0; i < 1000; ++i) want += fmt::format("{}f{:04}", i ? "\n" : "", i);
    want += "\n[500 more not shown]";
    EXPECT_EQ(r.output, want);
}

TEST(ListDirTool, RootAndEmptyFolders) {
    TempDir tmp;
    const std::string root = real(tmp.path());
    EXPECT_EQ(tools::list_dir_tool(root, root), ToolOutcome::success(". (0 entries)\n"));
    tmp.mkdir("empty");
    EXPECT_EQ(tools::list_dir_tool(root, root), ToolOutcome::success(". (1 entries)\nempty/"));
    EXPECT_EQ(tools::list_dir_tool(root, root + "/empty"), ToolOutcome::success("empty (0 entries)\n"));
}

TEST(ListDirTool, WhatIsNotAReadableFolderFailsAtOnce) {
    TempDir tmp;
    const std::string root = real(tmp.path());
    const std::string fifo = root + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (std::string path : {tmp.write("file", "x"), root + "/missing", fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        auto r = std::make_shared<ToolOutcome>();
        ASSERT_TRUE(files_test::finishes_within([root, path, r] { *r = tools::list_dir_tool(root, path); }));
        EXPECT_EQ(*r, ToolOutcome::failure(path + " is not a readable folder."));
    }
}

namespace {

// What a full sort of the whole folder shows: every entry in the folder's
// own order, sorted stably by (folder first, lower-cased name), the first
// LIST_DIR_SHOWN of them.
std::string fully_sorted_listing(const std::string& shown_path, const std::string& dir_path) {
    struct Entry {
        bool folder;
        std::string key, name;
    };
    std::vector<Entry> entries;
    DIR* dir = ::opendir(dir_path.c_str());
    if (!dir) return "cannot read " + dir_path;
    while (dirent* e = ::readdir(dir)) {
        std::string_view raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        bool folder = e->d_type == DT_DIR;
        std::string name = core::lossy_utf8(raw) + (folder ? "/" : "");
        entries.push_back({folder, core::unicode::to_lower(name), name});
    }
    ::closedir(dir);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.folder != b.folder ? a.folder : a.key < b.key; });
    std::string out = fmt::format("{} ({} entries)\n", shown_path, entries.size());
    for (size_t i = 0; i < std::min(entries.size(), tools::LIST_DIR_SHOWN); ++i)
        out += (i ? "\n" : "") + entries[i].name;
    if (entries.size() > tools::LIST_DIR_SHOWN)
        out += fmt::format("\n[{} more not shown]", entries.size() - tools::LIST_DIR_SHOWN);
    return out;
}

}  // namespace

// Only the first thousand are kept while reading; they must be the ones a
// full sort gives, in its order, with names whose keys are equal ("a1",
// "A1"; "bad\xff" and "bad\xfe" both shown as "bad\uFFFD") in the folder's own
// order, wherever the cut falls.
TEST(ListDirTool, TheThousandShownAreThoseOfAFullSort) {
    struct Case {
        const char* what;
        int folders, files;
    };
    for (const Case c : {Case{"the cut among the files", 300, 1100}, Case{"the cut among the folders", 1100, 200},
                         Case{"nothing cut", 200, 700}}) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string root = real(tmp.path());
        tmp.mkdir("ws");
        auto stem = [](int i) {
            // Groups of names that lower-case alike, some not ASCII or not UTF-8.
            static const char* forms[] = {"a",    "A", "\u00c9t\u00e9", "\u00e9T\u00c9", "bad\xff", "bad\xfe", "Zed",
                                          "zed.", "_", "\u0130"};
            return forms[i % 10] + std::to_string(i / 10 % 150);
        };
        for (int i = 0; i < c.folders; ++i) tmp.mkdir(fmt::format("ws/{}-{}", stem(i), i / 1500));
        for (int i = 0; i < c.files; ++i) tmp.write(fmt::format("ws/{}-{}", stem(i), 9 + i / 1500), "");
        EXPECT_EQ(tools::list_dir_tool(root, root + "/ws"),
                  ToolOutcome::success(fully_sorted_listing("ws", root + "/ws")));
    }
}
