#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

mode_t mode_of(const std::string& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(WriteAtomic, ReplacesAndKeepsMode) {
    TempDir dir;
    auto p = dir.write("a.txt", "old");
    chmod(p.c_str(), 0751);
    ASSERT_TRUE(core::write_atomic(p, "new"));
    EXPECT_EQ(testing_support::read_file(p), "new");
    EXPECT_EQ(mode_of(p), 0751u);

    auto secret = dir / "device.json";
    ASSERT_TRUE(core::write_atomic_mode(secret, "{}", 0600));
    EXPECT_EQ(mode_of(secret), 0600u);

    // Only the file itself is in the folder afterwards (no temporary left).
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 2);
}

TEST(WriteAtomic, KeepsLinksAndFailsWhole) {
    TempDir dir;
    auto target = dir.write("real.txt", "one");
    auto link = dir / "link.txt";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(core::write_atomic(link, "two"));
    EXPECT_EQ(testing_support::read_file(target), "two");
    struct stat st {};
    lstat(link.c_str(), &st);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    auto r = core::write_atomic(dir / "missing/x.txt", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(core::write_atomic(dir.path(), "x"));
}

TEST(ReadRegularFile, BoundedAndNeverBlocks) {
    TempDir dir;
    auto p = dir.write("f", "0123456789");
    auto [r, e] = core::read_regular_file(p, 4);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, "0123");
    EXPECT_TRUE(r->truncated);
    auto [w, e2] = core::read_regular_file(p, 10);
    EXPECT_FALSE(w->truncated);

    auto fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (std::string special : {fifo, std::string("/dev/zero"), std::string("/dev/urandom"), dir.path()}) {
        auto [none, err] = core::read_regular_file(special, 1 << 20);
        EXPECT_FALSE(none) << special;
        EXPECT_TRUE(err.not_regular || err.errnum != 0) << special;
    }
    auto [missing, err] = core::read_regular_file(dir / "nope", 10);
    EXPECT_EQ(err.message, "No such file or directory (os error 2)");
}

TEST(PrivateDir, CreatesAndRefusesLinks) {
    TempDir dir;
    auto p = dir / "mine/inner";
    ASSERT_TRUE(core::ensure_private_dir(p));
    EXPECT_EQ(mode_of(p), 0700u);
    chmod(p.c_str(), 0755);
    ASSERT_TRUE(core::ensure_private_dir(p));
    EXPECT_EQ(mode_of(p), 0700u);

    auto elsewhere = dir.mkdir("elsewhere");
    auto link = dir / "link";
    symlink(elsewhere.c_str(), link.c_str());
    EXPECT_FALSE(core::ensure_private_dir(link));
}

}  // namespace
