#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helpers.h"
#include "tools/file_tools.h"

using files_test::real;
using testing_support::TempDir;
using tools::FileToolResult;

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
    EXPECT_EQ(tools::list_dir_tool(root, root + "/ws"), FileToolResult::success(want));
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
    EXPECT_EQ(r.text, want);
}

TEST(ListDirTool, RootAndEmptyFolders) {
    TempDir tmp;
    const std::string root = real(tmp.path());
    EXPECT_EQ(tools::list_dir_tool(root, root), FileToolResult::success(". (0 entries)\n"));
    tmp.mkdir("empty");
    EXPECT_EQ(tools::list_dir_tool(root, root), FileToolResult::success(". (1 entries)\nempty/"));
    EXPECT_EQ(tools::list_dir_tool(root, root + "/empty"), FileToolResult::success("empty (0 entries)\n"));
}

TEST(ListDirTool, WhatIsNotAReadableFolderFailsAtOnce) {
    TempDir tmp;
    const std::string root = real(tmp.path());
    const std::string fifo = root + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (std::string path : {tmp.write("file", "x"), root + "/missing", fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        auto r = std::make_shared<FileToolResult>();
        ASSERT_TRUE(files_test::finishes_within([root, path, r] { *r = tools::list_dir_tool(root, path); }));
        EXPECT_EQ(*r, FileToolResult::failure(path + " is not a readable folder."));
    }
}
