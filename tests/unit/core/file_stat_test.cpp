// What file_stat and file_stat_at report for each kind of entry, with and
// without following a link, and why they report nothing.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "core/file_stat.h"
#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;
using core::FileKind;
using core::FollowLinks;

TEST(FileStat, KindsWithAndWithoutFollowingLinks) {
    testing_support::TempDir dir;
    dir.write("f.txt", "12345");
    dir.mkdir("d");
    // The relative target "f.txt" resolves against the link's own folder, so following the link
    // reaches the regular file.
    ASSERT_EQ(::symlink("f.txt", (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    core::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);

    struct Case {
        const char* name;
        FollowLinks follow;
        FileKind kind;
    };
    // "link" appears twice: followed, it reports the target's kind; not followed, it reports Link.
    // A fifo is neither file, folder nor link, so it is Other.
    const Case cases[] = {
        {"f.txt", FollowLinks::Yes, FileKind::Regular}, {"d", FollowLinks::Yes, FileKind::Directory},
        {"link", FollowLinks::Yes, FileKind::Regular},  {"link", FollowLinks::No, FileKind::Link},
        {"fifo", FollowLinks::No, FileKind::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto by_path = core::file_stat(dir / c.name, c.follow);
        // The same name looked up through an open folder descriptor must agree with the full path
        // in every case.
        auto by_folder = core::file_stat_at(folder.get(), c.name, c.follow);
        ASSERT_TRUE(by_path);
        ASSERT_TRUE(by_folder);
        EXPECT_EQ(by_path->kind, c.kind);
        EXPECT_EQ(by_folder->kind, c.kind);
        EXPECT_EQ(by_path->owner, ::geteuid());
    }

    // No follow setting is given, so this uses file_stat's default.
    auto file = core::file_stat(dir / "f.txt");
    ASSERT_TRUE(file);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f.txt").c_str(), &st), 0);
    EXPECT_EQ(file->size, 5u);
    // The time is compared with stat(2) down to nanoseconds, so `modified` must carry st_mtim
    // without rounding.
    EXPECT_EQ(file->modified.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(file->modified.tv_nsec, st.st_mtim.tv_nsec);
}

// errno tells why nothing came back, as after stat(2) itself; a name with a
// NUL byte is one that names nothing.
TEST(FileStat, NothingWithTheReasonInErrno) {
    testing_support::TempDir dir;
    const std::string file = dir.write("f.txt", "x");
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {dir / "missing", ENOENT},
        {file + "/below", ENOTDIR},
        {file + "\0x"s, ENOENT},
        {"", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // errno is cleared before each call so a value left by an earlier case cannot satisfy the
        // check.
        errno = 0;
        EXPECT_FALSE(core::file_stat(c.path));
        EXPECT_EQ(errno, c.error);
        errno = 0;
        // With AT_FDCWD the name is looked up from the working directory; the paths here are
        // absolute or empty, so the errors must match those of file_stat.
        EXPECT_FALSE(core::file_stat_at(AT_FDCWD, c.path, FollowLinks::No));
        EXPECT_EQ(errno, c.error);
    }
}

}  // namespace
