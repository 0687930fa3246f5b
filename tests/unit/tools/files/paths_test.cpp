/*
 * Tests how tool path arguments are resolved, judged inside or outside the workspace, shown, and
 * opened again. The Workspace fixture builds a root ws beside outside and shared folders. It adds
 * a link out of the root, a dangling link to a missing outside file, and a link that stays within
 * the root; shared is given as an extra folder. Resolution reads argument text literally from the
 * root, with no ~ or $ expansion. Opening walks from the judged folder and refuses every link.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "helpers.h"
#include "tools/file_tools.h"
#include "workspace/folders.h"
#include "workspace/resolve.h"

using files_test::real;
using testing_support::TempDir;

namespace {

// base comes from real() so expected paths match resolved ones byte for byte. Members initialize
// in declaration order, so tmp must stay declared first.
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
    // shared is an extra folder, so paths under it count as inside though they lie outside root.
    workspace::WorkspaceFolders folders() const { return {root, {shared}}; }
};

}  // namespace

// Empty, blank and . name the root. .. is cleaned lexically before links are followed, so
// r/link/../src stays at r/src, while link/x follows the link out. ws2 shares the root's prefix
// yet is outside, which shows that the inside test compares whole components.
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
    // The write must fail rather than create the link's target; the access check confirms nothing
    // appeared outside.
    auto result = tools::write_file_tool(got.path, "data");
    EXPECT_FALSE(result.ok);
    EXPECT_NE(::access((ws.outside + "/new.txt").c_str(), F_OK), 0);
}

// A link to the root resolves to the canonical root with no extras. A missing folder's message
// quotes the argument untrimmed, so the leading space gives two spaces, while a file's message
// shows the path resolved through the link.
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

    // An empty argument is refused; its message is not checked.
    EXPECT_FALSE(workspace::workspace_check_folder(""));
    // Never cut short at a NUL byte (which would name the root's parent).
    auto nul = workspace::workspace_check_folder(ws.root + std::string("\0/..", 4));
    ASSERT_FALSE(nul);
    EXPECT_NE(nul.error().find("does not exist on this computer."), std::string::npos);
}

// Paths under the root become relative, with backslashes turned into slashes. The look-alike
// /srv/ws2 and the /srv/shared path stay absolute. Invalid UTF-8 bytes become U+FFFD, shown as its
// three bytes.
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

// A resolved path opened again for its use: through the folder it was judged
// inside, whatever form the path takes, never through a link, never outside
// that folder.
TEST(ToolsOpenPath, ThroughTheJudgedFolderAndNoLink) {
    // Each case runs twice, through tools_open_path and through tools_open_place followed by
    // tools_open_last, and both forms must give the same answer.
    Workspace ws;
    const auto& r = ws.root;
    struct Case {
        std::string path;
        std::string within;
        const char* opens;  // below the root; nullptr: fails with `err`
        int err;
    } cases[] = {
        {r + "/src/main.c", r, "src/main.c", 0},
        {r + "//src/./main.c", r, "src/main.c", 0},
        {r + "/src/", r, "src", 0},
        {r, r, ".", 0},
        {r + "/src/main.c", "", "src/main.c", 0},
        {r + "/inner/main.c", r, nullptr, ELOOP},
        {r + "/link/x", r, nullptr, ELOOP},
        {r + "/dangling", r, nullptr, ENOENT},
        {r + "/src/missing", r, nullptr, ENOENT},
        {r + "/src/main.c/x", r, nullptr, ENOTDIR},
        {r + "/src/../src/main.c", r, nullptr, EINVAL},
        {ws.outside + "/x", r, nullptr, EINVAL},
        {r + "2/x", r, nullptr, EINVAL},
        {r + std::string("/src/main.c\0x", 13), r, nullptr, ENOENT},
    };
    // A .. component gives EINVAL instead of being cleaned, as does any path outside within. A
    // link gives ELOOP even when its target is inside. An empty within still opens a path under
    // the root.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " in " + c.within);
        // O_PATH gives a descriptor for the place without reading it, so folders and files are
        // opened alike.
        auto opened = workspace::tools_open_path(c.path, c.within, O_PATH);
        auto place = workspace::tools_open_place(c.path, c.within);
        // A failed place is carried over as the same failure, so one loop checks both forms.
        auto last = place ? workspace::tools_open_last(*place, O_PATH)
                          : core::Expected<core::UniqueFd>(place.failure());
        for (const auto* got : {&opened, &last}) {
            if (!c.opens) {
                ASSERT_FALSE(*got);
                EXPECT_EQ(got->os_code(), c.err) << got->error();
                continue;
            }
            ASSERT_TRUE(*got) << got->error();
            struct stat st {
            }, want{};
            // Success is judged by inode: the descriptor must refer to the same file that stat
            // finds at root/opens.
            ASSERT_EQ(::fstat((*got)->get(), &st), 0);
            ASSERT_EQ(::stat((r + "/" + c.opens).c_str(), &want), 0);
            EXPECT_EQ(st.st_ino, want.st_ino);
        }
    }
}
