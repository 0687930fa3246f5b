// Tool calls whose path argument holds a NUL byte: the system would read
// only the part before the NUL, another path, so such a path names nothing
// and every tool answers as it does for a path that does not exist.
#include <filesystem>

#include <gtest/gtest.h>

#include "helpers.h"
#include "tools/parse.h"
#include "tools/run.h"

namespace {

using core::OrderedJson;
using namespace std::string_literals;

TEST(NulPaths, ToolsFindNothing) {
    tools::MemoryLocks locks;
    testing_support::TempDir dir;
    const std::string root = files_test::real(dir.path());
    dir.write("f.txt", "needle\n");
    dir.write("sub/g.txt", "needle\n");
    const std::string file = "f.txt\0x"s;  // the part before the NUL names a file
    const std::string folder = "sub\0x"s;  // and a folder here
    const workspace::WorkspaceFolders folders{root, {}};

    struct Case {
        const char* tool;
        OrderedJson args;
        std::string want;  // "parse: ..." when the parser refuses, else the run's result
    } cases[] = {
        {"read_file", {{"path", file}}, "error: " + root + "/" + file + " does not exist."},
        {"edit_file",
         {{"path", file}, {"old_text", "needle"}, {"new_text", "x"}},
         "parse: " + file + " does not exist; use write_file to create it."},
        {"write_file", {{"path", "new.txt\0x"s}, {"content", "x"}}, "error: No such file or directory (os error 2)"},
        {"list_dir", {{"path", folder}}, "error: " + root + "/" + folder + " is not a readable folder."},
        {"glob", {{"path", folder}, {"pattern", "*"}}, "ok: No files match."},
        {"grep", {{"path", folder}, {"pattern", "needle"}}, "ok: No matches."},
        {"grep", {{"path", file}, {"pattern", "needle"}}, "ok: No matches."},
        {"shell",
         {{"cwd", folder}, {"command", "true"}},
         "parse: The folder " + root + "/" + folder + " does not exist."},
        {"run_tests", {{"cwd", folder}}, "parse: The folder " + root + "/" + folder + " does not exist."},
        {"browser",
         {{"action", "open"}, {"url", root + "/" + file}},
         "parse: " + root + "/" + file + " does not exist."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + (" " + c.args.dump()));
        tools::ToolCall call{"call-1", c.tool, c.args, "chat-1", root, "", false};
        auto parsed = tools::tools_parse_call(call, folders);
        std::string got;
        if (!parsed) {
            got = "parse: " + parsed.error();
        } else {
            auto result = files_test::run_file_request(locks, root, parsed->request);
            got = (result.ok ? "ok: " : "error: ") + result.output;
        }
        EXPECT_EQ(got, c.want);
    }
    EXPECT_FALSE(std::filesystem::exists(root + "/new.txt"));
}

}  // namespace
