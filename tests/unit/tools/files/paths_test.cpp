#include <unistd.h>
#include <gtest/gtest.h>

#include "helpers.h"
#include "tools/file_tools.h"
#include "workspace/folders.h"
#include "workspace/resolve.h"

using files_test::real;
using testing_support::TempDir;

namespace {

struct Workspace {
    TempDir tmp;
    std::string base = real(tmp.path());
    std::string root = base + "/ws";
    std::string outside = base + "/outside";
    std::string shared = base + "/shared";
    Workspace() {
        tmp.mkdir("ws/src");
        tmp.mkdir("outside");
        tmp.mkdir("shared");
        tmp.write("ws/src/main.c", "int main;\n");
        ::symlink(outside.c_str(), (root + "/link").c_str());
        ::symlink((outside + "/new.txt").c_str(), (root + "/dangling").c_str());
        ::symlink("src", (root + "/inner").c_str());
    }
    workspace::WorkspaceFolders folders() const { return {root, {shared}}; }
};

}  // namespace

TEST(ToolsResolvePath, TakesArgumentsLiterallyFromTheRoot) {
    Workspace ws;
    const auto& r = ws.root;
    struct Case {
        std::string text;
        std::string path;
        bool inside;
    };
    const Case cases[] = {
        {"", r, true},
        {"   ", r, true},
        {".", r, true},
        {" \u00a0src/main.c\u3000", r + "/src/main.c", true},  // Unicode white space trimmed
        {"src/../../outside/x", ws.outside + "/x", false},
        {"src/../../etc/passwd", ws.base + "/etc/passwd", false},
        {"/etc/passwd", "/etc/passwd", false},
        {"link/x", ws.outside + "/x", false},
        {"link", ws.outside, false},
        {r + "/link/../src", r + "/src", true},  // cleaned before links are followed
        {"inner/main.c", r + "/src/main.c", true},
        {"new/dir/file.txt", r + "/new/dir/file.txt", true},
        {"~/x", r + "/~/x", true},
        {"$HOME/x", r + "/$HOME/x", true},
        {"a\\b", r + "/a\\b", true},
        {ws.shared + "/notes.md", ws.shared + "/notes.md", true},
        {ws.base + "/ws2/x", ws.base + "/ws2/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = workspace::tools_resolve_path(ws.folders(), c.text);
        EXPECT_EQ(got.path, c.path);
        EXPECT_EQ(got.inside, c.inside);
    }
}

TEST(ToolsResolvePath, DanglingLinkIsJudgedByItsPlaceAndNeverWrittenThrough) {
    // A link whose target is missing resolves to the link itself (inside);
    // the write must then not create the target outside the workspace.
    Workspace ws;
    auto got = workspace::tools_resolve_path(ws.folders(), "dangling");
    EXPECT_EQ(got.path, ws.root + "/dangling");
    EXPECT_TRUE(got.inside);
    auto result = tools::write_file_tool(got.path, "data");
    EXPECT_FALSE(result.ok);
    EXPECT_NE(::access((ws.outside + "/new.txt").c_str(), F_OK), 0);
}

TEST(WorkspaceCheckFolder, CanonicalFolderOrTheTwoSentences) {
    Workspace ws;
    ws.tmp.write("ws/file.txt", "x");
    ::symlink(ws.root.c_str(), (ws.base + "/ws-link").c_str());

    auto ok = workspace::workspace_check_folder(ws.base + "/ws-link/");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->root, ws.root);
    EXPECT_TRUE(ok->extras.empty());

    auto missing = workspace::workspace_check_folder(" " + ws.base + "/nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "The workspace folder  " + ws.base + "/nope does not exist on this computer.");

    auto file = workspace::workspace_check_folder(ws.base + "/ws-link/file.txt");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "The workspace " + ws.root + "/file.txt is not a folder.");

    EXPECT_FALSE(workspace::workspace_check_folder(""));
    // Never cut short at a NUL byte (which would name the root's parent).
    auto nul = workspace::workspace_check_folder(ws.root + std::string("\0/..", 4));
    ASSERT_FALSE(nul);
    EXPECT_NE(nul.error().find("does not exist on this computer."), std::string::npos);
}

TEST(DisplayPath, RelativeToTheRootWithSlashes) {
    const std::pair<std::string, std::string> cases[] = {
        {"/srv/ws", "."},
        {"/srv/ws/", "."},
        {"/srv/ws/src/main.c", "src/main.c"},
        {"/srv/ws/a\\b.txt", "a/b.txt"},
        {"/srv/ws2/x", "/srv/ws2/x"},
        {"/srv/shared/b", "/srv/shared/b"},
        {"/srv/ws/bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
        {"/srv/other\xff", "/srv/other\xEF\xBF\xBD"},
    };
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(tools::display_path("/srv/ws", path), want);
    }
}
