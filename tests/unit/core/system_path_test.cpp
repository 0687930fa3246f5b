// A path with a NUL byte names nothing in any of the helpers that hand paths
// to the system (they would otherwise reach the file before the NUL).
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "core/file_stat.h"
#include "core/fs.h"
#include "core/group_guard.h"
#include "core/no_follow.h"
#include "core/system_path.h"
#include "core/text.h"
#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;

TEST(SystemPath, ANulByteNamesNothing) {
    testing_support::TempDir dir;
    const std::string file = dir.write("f.txt", "text");
    const std::string enoent = core::os_error(ENOENT);

    auto plain = core::system_path(file);
    ASSERT_TRUE(plain);
    EXPECT_STREQ(*plain, file.c_str());
    EXPECT_TRUE(core::system_path(""));

    const std::string cut_file = file + "\0x"s;
    const std::string cut_dir = dir.path() + "\0/zzz"s;
    EXPECT_EQ(core::system_path(cut_file).error(), enoent);
    EXPECT_FALSE(core::file_stat(cut_file));
    EXPECT_FALSE(core::file_stat(cut_dir, core::FollowLinks::No));
    EXPECT_FALSE(core::is_directory(cut_dir));

    auto [read, error] = core::read_regular_file(cut_file, 100);
    EXPECT_FALSE(read);
    EXPECT_EQ(error.message, enoent);
    EXPECT_EQ(core::write_atomic(cut_file, "new").error(), enoent);
    EXPECT_EQ(testing_support::read_file(file), "text");
    EXPECT_EQ(core::open_dir(cut_dir).error(), enoent);
    auto base = core::open_dir(dir.path());
    ASSERT_TRUE(base);
    EXPECT_EQ(core::open_dir_beneath(base->get(), "a/b\0c"s, core::MissingDirs::Create).error(), enoent);
    EXPECT_FALSE(core::file_stat(dir / "a")) << "a folder was made on the way";
    EXPECT_EQ(core::entry_kind_at(base->get(), "f.txt\0x"s), core::EntryKind::Missing);

    // A working folder that names nothing fails the start as a missing one.
    core::SpawnOptions options;
    options.program = "true";
    options.cwd = cut_dir;
    auto started = core::start_guarded(options);
    if (started.process) started.process->wait();
    EXPECT_FALSE(started.process);
    EXPECT_EQ(started.error, ENOENT);
}

}  // namespace
