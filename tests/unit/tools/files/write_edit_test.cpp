#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/json.h"
#include "helpers.h"
#include "tools/file_tools.h"
#include "tools/parse.h"
#include "tools/run.h"

using files_test::mode_of;
using files_test::real;
using testing_support::TempDir;
using tools::ToolOutcome;

namespace {

// Names in a folder, to see that no temporary file was left behind.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") out.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(WriteFileTool, CreatesThenUpdatesWithByteCounts) {
    TempDir tmp;
    const std::string root = real(tmp.path());
    const std::string path = root + "/new/deep/dir/notes.txt";

    EXPECT_EQ(tools::write_file_tool(path, "h\u00e9llo"), ToolOutcome::success("Created " + path + " (6 bytes)."));
    EXPECT_EQ(testing_support::read_file(path), "h\u00e9llo");
    EXPECT_EQ(tools::write_file_tool(path, ""), ToolOutcome::success("Updated " + path + " (0 bytes)."));
    EXPECT_EQ(testing_support::read_file(path), "");
    EXPECT_EQ(names_in(root + "/new/deep/dir"), std::vector<std::string>{"notes.txt"});
}

TEST(WriteFileTool, LongestNamesCanBeWritten) {
    // The temporary file of the replace must fit the name limit too.
    TempDir tmp;
    const std::string path = tmp.path() + "/" + std::string(255, 'n');
    EXPECT_TRUE(tools::write_file_tool(path, "x").ok);
    EXPECT_TRUE(tools::write_file_tool(path, "y").ok);
    EXPECT_EQ(testing_support::read_file(path), "y");
}

TEST(WriteFileTool, KeepsTheModeOfAnExistingFileAndHonoursTheUmask) {
    TempDir tmp;
    const std::string script = tmp.write("run.sh", "old");
    ASSERT_EQ(::chmod(script.c_str(), 0750), 0);
    ASSERT_TRUE(tools::write_file_tool(script, "#!/bin/sh\n").ok);
    EXPECT_EQ(mode_of(script), 0750u);

    mode_t old = ::umask(027);
    auto fresh = tools::write_file_tool(tmp.path() + "/d/fresh.txt", "x");
    ::umask(old);
    ASSERT_TRUE(fresh.ok);
    EXPECT_EQ(mode_of(tmp.path() + "/d/fresh.txt"), 0640u);
    EXPECT_EQ(mode_of(tmp.path() + "/d"), 0750u);
}

TEST(WriteFileTool, RefusalsLeaveEverythingAsItWas) {
    TempDir tmp;
    const std::string root = real(tmp.path());
    const std::string dir = tmp.mkdir("folder");
    const std::string file = tmp.write("file", "keep me");
    const std::string fifo = root + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    EXPECT_EQ(tools::write_file_tool(dir, "x"), ToolOutcome::failure(dir + " is a folder."));
    // A FIFO is neither written into (that would block) nor replaced.
    auto piped = std::make_shared<ToolOutcome>();
    ASSERT_TRUE(files_test::finishes_within([fifo, piped] { *piped = tools::write_file_tool(fifo, "x"); }));
    EXPECT_EQ(*piped, ToolOutcome::failure(fifo + " is not a regular file; write_file writes only regular files."));
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // The parent is a file: the system's error, and the file is untouched.
    auto under_file = tools::write_file_tool(file + "/child.txt", "x");
    EXPECT_FALSE(under_file.ok);
    EXPECT_NE(under_file.output.find("(os error 20)"), std::string::npos) << under_file.output;
    EXPECT_EQ(testing_support::read_file(file), "keep me");
}

TEST(WriteFileTool, FailedReplaceLeavesTheOldFileWhole) {
    // A child process limited to 16-byte files fails part way through the
    // write (EFBIG); the old file must still be whole and no temporary file
    // may be left. (A limit binds root too, unlike folder permissions.)
    TempDir tmp;
    const std::string file = tmp.write("keep.txt", "old text");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = tools::write_file_tool(file, std::string(4096, 'n'));
        bool told = !r.ok && r.output.find("(os error 27)") != std::string::npos;
        ::_exit(told ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(testing_support::read_file(file), "old text");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"keep.txt"});
}

TEST(WriteFileTool, ReplacesTheFileNotTheTargetOfAnEarlierReader) {
    // Atomic replace: a reader holding the old file keeps seeing all of it.
    TempDir tmp;
    const std::string path = tmp.write("a.txt", "first version");
    FILE* held = std::fopen(path.c_str(), "rb");
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(tools::write_file_tool(path, "second").ok);
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf, held);
    std::fclose(held);
    EXPECT_EQ(std::string(buf, n), "first version");
    EXPECT_EQ(testing_support::read_file(path), "second");
}

TEST(EditFileTool, WritesTheApprovedTextOnlyWhenTheFileIsUnchanged) {
    TempDir tmp;
    const std::string root = real(tmp.path());
    const std::string path = tmp.write("src/a.txt", "one two two\n");
    ::chmod(path.c_str(), 0600);

    EXPECT_EQ(tools::edit_file_tool(root, real(path), "one two two\n", "one 2 2\n", 2),
              ToolOutcome::success("Edited src/a.txt (2 replacements)."));
    EXPECT_EQ(testing_support::read_file(path), "one 2 2\n");
    EXPECT_EQ(mode_of(path), 0600u);

    EXPECT_EQ(tools::edit_file_tool(root, real(path), "one 2 2\n", "one 3 2\n", 1),
              ToolOutcome::success("Edited src/a.txt (1 replacement)."));

    // Changed by someone else since the parse.
    tmp.write("src/a.txt", "changed elsewhere\n");
    EXPECT_EQ(tools::edit_file_tool(root, real(path), "one 3 2\n", "x\n", 1),
              ToolOutcome::failure("The file changed while waiting for approval. Read it again."));
    EXPECT_EQ(testing_support::read_file(path), "changed elsewhere\n");

    // Removed since the parse.
    ::unlink(path.c_str());
    EXPECT_EQ(tools::edit_file_tool(root, real(tmp.path()) + "/src/a.txt", "changed elsewhere\n", "y", 1),
              ToolOutcome::failure(root + "/src/a.txt does not exist."));
}

TEST(EditFileTool, InvalidUtf8IsWrittenBackDecoded) {
    TempDir tmp;
    const std::string root = real(tmp.path());
    const std::string path = tmp.write("l1.txt", "caf\xe9 bar\n");
    auto current = tools::file_read(path);
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, "caf\uFFFD bar\n");
    EXPECT_TRUE(tools::edit_file_tool(root, path, *current, "caf\uFFFD baz\n", 1).ok);
    EXPECT_EQ(testing_support::read_file(path), "caf\uFFFD baz\n");
}

TEST(EditFileTool, OutsideTheRootShowsTheFullPath) {
    TempDir ws, other;
    const std::string path = other.write("x.txt", "a");
    EXPECT_EQ(tools::edit_file_tool(real(ws.path()), path, "a", "b", 1),
              ToolOutcome::success("Edited " + path + " (1 replacement)."));
}

// A write approved as inside the workspace must still land there when it
// runs: a folder (or the file) swapped for a link while the call waited
// fails the call, and nothing outside is created or changed.
TEST(WriteFileTool, SwappedForALinkAfterApprovalWritesNothing) {
    struct Case {
        const char* name;
        const char* tool;
        const char* args;
        const char* swapped;  // replaced by a link to the outside folder; nullptr: nothing swapped
        const char* shown;    // the path named by the refusal
    } cases[] = {
        {"new file in a folder", "write_file", R"({"path":"sub/new.txt","content":"x"})", "sub", "sub/new.txt"},
        {"new folders below it", "write_file", R"({"path":"sub/a/b.txt","content":"x"})", "sub", "sub/a/b.txt"},
        {"the file itself", "write_file", R"({"path":"sub/old.txt","content":"x"})", "sub/old.txt", "sub/old.txt"},
        {"an edit", "edit_file", R"({"path":"sub/old.txt","old_text":"old","new_text":"x"})", "sub", "sub/old.txt"},
        {"nothing swapped", "write_file", R"({"path":"sub/a/b.txt","content":"x"})", nullptr, nullptr},
    };
    tools::MemoryLocks locks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir ws, outside;
        const std::string root = real(ws.path());
        ws.write("sub/old.txt", "old");
        // The same text as inside, so that only the link can stop the edit.
        outside.write("old.txt", "old");
        tools::ToolCall call{"id", c.tool, *core::parse_json_ordered(c.args), "chat", root, "", false};
        auto parsed = tools::tools_parse_call(call, workspace::WorkspaceFolders{root, {}});
        ASSERT_TRUE(parsed) << parsed.error();
        ASSERT_FALSE(parsed->view.outside);
        if (c.swapped) {
            std::filesystem::rename(root + "/" + c.swapped, root + "/moved-away");
            const std::string target = std::string(c.swapped) == "sub" ? real(outside.path()) : outside / "old.txt";
            ASSERT_EQ(::symlink(target.c_str(), (root + "/" + c.swapped).c_str()), 0);
        }
        auto result = files_test::run_file_request(locks, root, parsed->request);
        if (!c.swapped) {
            EXPECT_TRUE(result.ok) << result.output;
            continue;
        }
        EXPECT_EQ(result, ToolOutcome::failure(fmt::format(
                              "{}/{} changed while waiting for approval: a symbolic link now stands on its way, so "
                              "Quelt Agent will not write it.",
                              root, c.shown)));
        EXPECT_EQ(names_in(outside.path()), std::vector<std::string>{"old.txt"});
        EXPECT_EQ(testing_support::read_file(outside / "old.txt"), "old");
    }
}
