#include "core/path_walk.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The walk's other states (found names, one dangling link, missing names
// and their ".." steps, loops, long real paths) are pinned through
// workspace_resolve_path in the workspace tests; these are the ones met
// inside the text of a link that is itself inside a link's text, and the
// place held open at the end of each.
TEST(WalkPath, NestedLinksAndTheHeldPlace) {
    TempDir tmp;
    const std::string base = real(tmp.path());
    tmp.mkdir("ws/sub");
    tmp.write("ws/sub/f.txt", "x");
    // outer's text passes through inner, which leads to nothing.
    ASSERT_EQ(::symlink("inner/x/y", (base + "/ws/outer").c_str()), 0);
    ASSERT_EQ(::symlink((base + "/nowhere/none").c_str(), (base + "/ws/inner").c_str()), 0);
    // A ".." inside a link's text, then a link to a file.
    ASSERT_EQ(::symlink("../ws", (base + "/ws/up").c_str()), 0);
    ASSERT_EQ(::symlink("up/sub/f.txt", (base + "/ws/to-file").c_str()), 0);
    struct Case {
        std::string path;
        std::string existing;
        std::vector<std::string> missing;
    };
    const Case cases[] = {
        // The outermost link followed is the missing name; the rest of its
        // text is dropped, the path's own names stay.
        {base + "/ws/outer/z", base + "/ws", {"outer", "z"}},
        // ... and a ".." after it takes it back to a place that exists.
        {base + "/ws/outer/../sub/f.txt", base + "/ws/sub/f.txt", {}},
        {base + "/ws/up/up/sub/new", base + "/ws/sub", {"new"}},
        {base + "/ws/to-file", base + "/ws/sub/f.txt", {}},
        // From a file reached through links, ".." is the folder it was found in.
        {base + "/ws/to-file/../new", base + "/ws/sub", {"new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto walk = ASSERT_OK(core::walk_path(c.path));
        EXPECT_EQ(walk.existing, c.existing);
        EXPECT_EQ(walk.missing, c.missing);
        struct stat held {
        }, named{};
        ASSERT_EQ(::fstat(walk.fd.get(), &held), 0);
        ASSERT_EQ(::stat(c.existing.c_str(), &named), 0);
        EXPECT_EQ(held.st_dev, named.st_dev);
        EXPECT_EQ(held.st_ino, named.st_ino);
    }
}

}  // namespace
