/*
 * Checks core::DirStream, which reads the entries of a folder and owns the descriptor it reads
 * from, whether it opened the folder by path or adopted an already open descriptor. Each way of
 * making one is followed through a move and a move assignment: the descriptor must stay open while
 * some owner holds it and be closed once the last owner leaves scope. A failed open or adopt must
 * leave no descriptor open, including one that was handed in.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include <fcntl.h>

#include "core/dir_stream.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

// fcntl(F_GETFD) fails with EBADF only when the number is not an open descriptor, so any other
// failure still counts as open and only EBADF proves it closed.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Calls next() until it gives null, so the stream is read to its end; the set drops order and
// includes "." and "..".
std::set<std::string> names(core::DirStream& dir) {
    std::set<std::string> out;
    while (dirent* e = dir.next()) out.insert(e->d_name);
    return out;
}

TEST(DirStream, ReadsTheFolderAndClosesItsDescriptor) {
    TempDir tmp;
    tmp.write("a.txt", "a");
    tmp.mkdir("sub");
    const std::set<std::string> expected{".", "..", "a.txt", "sub"};

    struct Case {
        const char* how;
        core::DirStream (*make)(const std::string&);
    } cases[] = {
        {"by path", [](const std::string& p) { return core::DirStream::open(p.c_str()); }},
        {"from a descriptor",
         [](const std::string& p) {
             return core::DirStream::adopt(core::UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.how);
        int fd = -1;
        {
            core::DirStream dir = c.make(tmp.path());
            ASSERT_TRUE(dir);
            fd = dir.fd();
            ASSERT_TRUE(is_open(fd));
            // Handed over: the moved-from owner must not close it too.
            core::DirStream moved = std::move(dir);
            EXPECT_FALSE(dir);
            EXPECT_EQ(names(moved), expected);
            // `other` already owns a descriptor of its own, so the assignment below replaces a
            // live stream rather than an empty one.
            core::DirStream other = core::DirStream::open(tmp.path().c_str());
            other = std::move(moved);
            // Only the incoming descriptor is checked: after the move assignment `other` must hold
            // fd and keep it open.
            EXPECT_TRUE(is_open(fd));
        }
        // Only `other` held fd when the scope ended, so its destructor is what must have closed
        // it.
        EXPECT_FALSE(is_open(fd));
    }
}

// A descriptor that names no folder is closed, not left behind.
TEST(DirStream, FailuresLeaveNothingOpen) {
    TempDir tmp;
    auto file = tmp.write("plain.txt", "x");
    core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const int raw = fd.get();
    // adopt is given the descriptor of a plain file; it fails, and it still takes ownership and
    // closes what it was given.
    auto dir = core::DirStream::adopt(std::move(fd));
    EXPECT_FALSE(dir);
    EXPECT_FALSE(is_open(raw));

    EXPECT_FALSE(core::DirStream::open((tmp / "missing").c_str()));
    EXPECT_FALSE(core::DirStream::adopt(core::UniqueFd()));
}

}  // namespace
