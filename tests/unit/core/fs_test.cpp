/*
 * Exercises the core file helpers: atomic replacement of a file that keeps its mode, refusal of
 * links and of names that leave a folder, opening paths beneath a folder without following any
 * link, bounded reads of regular files only, and private folders. Failures come back as
 * core::Expected. Its error() text equals core::os_error of the errno, and os_code() returns that
 * errno, so most cases check both. Each test works in a fresh TempDir.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/no_follow.h"
#include "core/text.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

// The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type. The
// stat result is not checked, so a failed stat yields 0 from the zeroed struct.
mode_t mode_of(const std::string& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(WriteAtomic, ReplacesAndKeepsMode) {
    TempDir dir;
    auto p = dir.write("a.txt", "old");
    // 0751 is not a default mode, so it surviving the write shows the existing mode was carried
    // over to the replacement.
    chmod(p.c_str(), 0751);
    ASSERT_TRUE(core::write_atomic(p, "new"));
    EXPECT_EQ(testing_support::read_file(p), "new");
    EXPECT_EQ(mode_of(p), 0751u);

    auto secret = dir / "device.json";
    ASSERT_TRUE(core::write_atomic_mode(secret, "{}", 0600));
    EXPECT_EQ(mode_of(secret), 0600u);

    // Only the file itself is in the folder afterwards (no temporary left).
    int entries = 0;
    // Two entries are expected, a.txt and device.json; any temporary left behind would make three.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 2);
}

TEST(WriteAtomic, NeverThroughALinkUnlessAskedAndFailsWhole) {
    TempDir dir;
    auto target = dir.write("real.txt", "one");
    auto link = dir / "link.txt";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    auto is_link = [&] {
        struct stat st {};
        return lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    };

    // By default a link at the final name is refused and nothing changes.
    auto refused = core::write_atomic(link, "two");
    // The default refuses a link at the final name with ELOOP, and the checks below show that
    // neither the target nor the link changed.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), core::os_error(ELOOP));
    EXPECT_FALSE(core::write_atomic_mode(link, "two", 0600));
    EXPECT_EQ(testing_support::read_file(target), "one");
    EXPECT_TRUE(is_link());

    // A caller that knows where the link leads replaces its target.
    ASSERT_TRUE(core::write_atomic(link, "two", 0644, core::LinkPolicy::Follow));
    EXPECT_EQ(testing_support::read_file(target), "two");
    EXPECT_TRUE(is_link());

    auto r = core::write_atomic(dir / "missing/x.txt", "x");
    ASSERT_FALSE(r);
    // A missing parent folder gives ENOENT, rendered as the system text followed by "(os error
    // 2)".
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(core::write_atomic(dir.path(), "x"));
}

TEST(WriteAtomic, InAnOpenFolderOnlyOneNameAndNoLink) {
    TempDir dir;
    dir.write("old.txt", "old");
    ASSERT_EQ(symlink((dir / "old.txt").c_str(), (dir / "link.txt").c_str()), 0);
    auto folder = core::open_dir(dir.path());
    ASSERT_TRUE(folder) << folder.error();
    ASSERT_TRUE(core::write_atomic_at(folder->get(), "new.txt", "fresh"));
    ASSERT_TRUE(core::write_atomic_at(folder->get(), "old.txt", "replaced"));
    EXPECT_EQ(testing_support::read_file(dir / "new.txt"), "fresh");
    EXPECT_EQ(testing_support::read_file(dir / "old.txt"), "replaced");
    struct Case {
        const char* name;
        int err;
    } refused[] = {{"link.txt", ELOOP}, {"a/b.txt", EINVAL}, {"..", EINVAL}, {"", EINVAL}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = core::write_atomic_at(folder->get(), c.name, "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), core::os_error(c.err));
        EXPECT_EQ(r.os_code(), c.err);
    }
    EXPECT_EQ(testing_support::read_file(dir / "old.txt"), "replaced");
}

// Callers branch on the errno, so it must survive being passed up.
TEST(FailOs, KeepsTheErrnoThroughTry) {
    auto inner = []() -> core::Expected<int> { return core::fail_os(ELOOP); };
    auto outer = [&]() -> core::Expected<std::string> {
        // TRY unwraps a value or returns the error from the enclosing function; the error passes
        // from Expected<int> to Expected<std::string> with its errno intact.
        int n = TRY(inner());
        return std::to_string(n);
    };
    auto r = outer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), core::os_error(ELOOP));
    EXPECT_EQ(r.os_code(), ELOOP);
    core::Expected<void> plain = core::fail("not from the system");
    // An error made from text alone has os_code 0, which separates it from system errors.
    EXPECT_EQ(plain.os_code(), 0);
}

// A temporary file that has a name can be left behind by a program killed
// part way (and be listed, or hold a copy of a secret); the writer's own
// pattern is cleared at start.
TEST(WriteAtomic, StaleTemporariesOfOursAreRemoved) {
    TempDir dir;
    dir.write(".quelt-0123456789abcdef.tmp", "secret copy");
    dir.write(".quelt-0123456789ABCDEF.tmp", "not our pattern");
    dir.write(".quelt-notes.tmp", "not ours");
    dir.write("keep.txt", "k");
    std::filesystem::create_directory(dir / ".quelt-fedcba9876543210.tmp");
    // Only the lowercase, 16 hex digit name that is a regular file goes. Uppercase digits, other
    // text, a folder and a link stay, even when the link's name fits the pattern.
    ASSERT_EQ(symlink((dir / "keep.txt").c_str(), (dir / ".quelt-00000000000000aa.tmp").c_str()), 0);
    core::remove_stale_temporaries(dir.path());
    std::set<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{".quelt-0123456789ABCDEF.tmp", ".quelt-notes.tmp", "keep.txt",
                                           ".quelt-fedcba9876543210.tmp", ".quelt-00000000000000aa.tmp"}));
    EXPECT_TRUE(core::is_stale_temporary(".quelt-0123456789abcdef.tmp"));
    // Fifteen digits do not fit the pattern.
    EXPECT_FALSE(core::is_stale_temporary(".quelt-0123456789abcde.tmp"));
}

TEST(OpenDirBeneath, NeverFollowsALinkNorLeaves) {
    TempDir dir;
    dir.mkdir("a/b");
    dir.mkdir("outside");
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "a/link").c_str()), 0);
    dir.write("a/file", "f");
    auto base = core::open_dir(dir.path());
    ASSERT_TRUE(base);
    struct Case {
        const char* relative;
        core::MissingDirs missing;
        int err;  // 0: opens
    } cases[] = {
        {"", core::MissingDirs::Fail, 0},
        {"a/b", core::MissingDirs::Fail, 0},
        {"a//b/", core::MissingDirs::Fail, 0},
        {"a/link", core::MissingDirs::Fail, ELOOP},
        {"a/link/new", core::MissingDirs::Create, ELOOP},
        {"a/file", core::MissingDirs::Fail, ENOTDIR},
        {"a/../a", core::MissingDirs::Fail, EINVAL},
        {"a/./b", core::MissingDirs::Fail, EINVAL},
        {"a/missing", core::MissingDirs::Fail, ENOENT},
        {"a/new/deeper", core::MissingDirs::Create, 0},
    };
    // An empty path opens the base itself. Doubled and trailing slashes are allowed, but "." and
    // ".." parts get EINVAL. Create makes missing folders such as a/new/deeper yet still refuses
    // to pass through a link.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        auto opened = core::open_dir_beneath(base->get(), c.relative, c.missing);
        if (c.err == 0) {
            EXPECT_TRUE(opened) << opened.error();
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), core::os_error(c.err));
            EXPECT_EQ(opened.os_code(), c.err);
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/new/deeper"));
    // `outside` stays empty, so Create made nothing beyond the link in a/link/new.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
}

// A path opened below a folder in one lookup: never through a link (not
// even a link at the last name, not even for O_PATH), never above the
// folder; the same with openat2 and with the walk name by name that stands
// in for it where the kernel has none.
TEST(OpenBeneath, FollowsNoLinkNorLeaves) {
    TempDir dir;
    dir.mkdir("a/b");
    dir.mkdir("outside");
    dir.write("a/file", "f");
    dir.write("outside/x", "o");
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "a/link").c_str()), 0);
    ASSERT_EQ(symlink("file", (dir / "a/filelink").c_str()), 0);
    // The base is opened as O_PATH with no link anywhere on its absolute path.
    auto base = core::open_no_links(dir.path(), O_PATH | O_DIRECTORY);
    ASSERT_TRUE(base) << base.error();
    struct Case {
        std::string relative;
        int flags;
        const char* opens;  // relative to the folder; nullptr: fails with `err`
        int err;
    } cases[] = {
        {"", O_PATH | O_DIRECTORY, ".", 0},
        {".", O_RDONLY | O_DIRECTORY, ".", 0},
        {"a//b/", O_RDONLY | O_DIRECTORY, "a/b", 0},
        {"a/./file", O_RDONLY, "a/file", 0},
        {"a/link/x", O_RDONLY, nullptr, ELOOP},
        {"a/link", O_PATH, nullptr, ELOOP},
        {"a/link", O_RDONLY | O_DIRECTORY, nullptr, ELOOP},
        {"a/filelink", O_RDONLY, nullptr, ELOOP},
        {"a/../a", O_PATH, nullptr, EINVAL},
        {"/a", O_PATH, nullptr, EINVAL},
        {"a/missing/x", O_RDONLY, nullptr, ENOENT},
        {"a/file/x", O_RDONLY, nullptr, ENOTDIR},
        {std::string("a\0/file", 7), O_RDONLY, nullptr, ENOENT},
    };
    using Open = core::Expected<core::UniqueFd> (*)(int, std::string_view, int);
    // Both functions run the same table and must give the same results. Unlike open_dir_beneath,
    // "." parts are accepted here while ".." is not, and the name holding a NUL byte fails with
    // ENOENT rather than opening a/file.
    for (Open open : {Open(core::open_beneath), Open(core::open_beneath_by_names)}) {
        SCOPED_TRACE(open == Open(core::open_beneath) ? "one lookup" : "name by name");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.relative);
            auto opened = open(base->get(), c.relative, c.flags);
            if (!c.opens) {
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.os_code(), c.err) << opened.error();
                continue;
            }
            ASSERT_TRUE(opened) << opened.error();
            struct stat got {
            }, want{};
            ASSERT_EQ(fstat(opened->get(), &got), 0);
            ASSERT_EQ(stat((dir / c.opens).c_str(), &want), 0);
            // Equal inode numbers within one TempDir show the intended entry was opened.
            EXPECT_EQ(got.st_ino, want.st_ino);
        }
    }

    EXPECT_TRUE(core::open_no_links(dir / "a/file", O_RDONLY));
    EXPECT_EQ(core::open_no_links(dir / "a/link/x", O_RDONLY).os_code(), ELOOP);
    EXPECT_EQ(core::open_no_links(dir / "a/filelink", O_PATH).os_code(), ELOOP);
    // A relative path is refused with EINVAL, as is any ".." part in the path checked next.
    EXPECT_EQ(core::open_no_links("a/file", O_RDONLY).os_code(), EINVAL);
    EXPECT_EQ(core::open_no_links(dir / "a/../a/file", O_RDONLY).os_code(), EINVAL);
}

TEST(ReadRegularFile, BoundedAndNeverBlocks) {
    TempDir dir;
    auto p = dir.write("f", "0123456789");
    // The result and the error come back as a pair. A limit of 4 on 10 bytes gives the first four
    // and sets truncated; a limit equal to the size does not.
    auto [r, e] = core::read_regular_file(p, 4);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, "0123");
    EXPECT_TRUE(r->truncated);
    auto [w, e2] = core::read_regular_file(p, 10);
    EXPECT_FALSE(w->truncated);

    auto fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A fifo, two character devices and a folder must all be refused; for the fifo this must
    // happen without waiting for a writer. Each is refused either with the not_regular flag or
    // with an errno.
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
    // Both "mine" and "inner" are missing here. The check that follows looks only at the mode of
    // inner, which must be 0700.
    ASSERT_TRUE(core::ensure_private_dir(p));
    EXPECT_EQ(mode_of(p), 0700u);
    chmod(p.c_str(), 0755);
    // An existing folder whose mode was loosened to 0755 is set back to 0700.
    ASSERT_TRUE(core::ensure_private_dir(p));
    EXPECT_EQ(mode_of(p), 0700u);

    auto elsewhere = dir.mkdir("elsewhere");
    auto link = dir / "link";
    symlink(elsewhere.c_str(), link.c_str());
    // The result of symlink is not checked; a link to a real folder must still be refused.
    EXPECT_FALSE(core::ensure_private_dir(link));
}

}  // namespace
