/*
 * Checks the workspace folder rules with table-driven cases. workspace_chat_folders turns a
 * workspace path, an optional extra folder and a project flag into a canonical root and extras
 * list, or into the exact error text a user sees. PathNames splits a path into its names, and
 * same_path compares two paths by those names and by how they start. The folder cases build real
 * folders, a file and links in a temporary directory, and compare results against realpath forms
 * of those.
 */
#include "workspace/folders.h"

#include <climits>
#include <cstdlib>

#include <unistd.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

// Falls back to the unchanged path when realpath fails, so a path that cannot be resolved still
// gives a usable string rather than an empty one.
std::string canonical(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

TEST(ChatFolders, TheFolderRulesInOrder) {
    TempDir dir;
    const std::string ws = canonical(dir.mkdir("ws"));
    const std::string extra = canonical(dir.mkdir("extra"));
    // A file whose path holds the words of the missing-folder text: its
    // error is that it is no folder, project or not.
    const std::string file = canonical(dir.write("does not exist", "x"));
    // Folders named through links are their real folders.
    const std::string ws_link = dir / "ws-link";
    // ws-link is absolute, while extra-link is relative and holds a '..' step, so both the link
    // and the '..' must be resolved before they match ws and extra.
    ASSERT_EQ(::symlink(ws.c_str(), ws_link.c_str()), 0);
    ASSERT_EQ(::symlink("extra/../extra", (dir / "extra-link").c_str()), 0);
    struct Case {
        std::string workspace, extra;
        bool project;
        std::string error;  // "" when the folders are given
    } cases[] = {
        {" ", "", true, "This project has no folder yet. Open the project edit screen and choose an existing folder."},
        {"", "", false, "The workspace folder  does not exist on this computer."},
        {dir / "gone", "", true,
         "The project folder " + (dir / "gone") +
             " does not exist on this computer. Open the project edit screen and choose an existing folder, then "
             "run the chat again."},
        {dir / "gone", "", false, "The workspace folder " + (dir / "gone") + " does not exist on this computer."},
        {file, "", true, "The workspace " + file + " is not a folder."},
        {file, "", false, "The workspace " + file + " is not a folder."},
        {ws, "rel/x", false, "The extra folder rel/x must be a full path without '..'."},
        {ws, "/tmp/a/../b", false, "The extra folder /tmp/a/../b must be a full path without '..'."},
        {ws, " " + (dir / "none") + " ", false,
         "The extra folder " + (dir / "none") +
             " of this chat does not exist on this computer. Change or remove the extra folder in the chat settings."},
        {ws, file, false, "The extra folder " + file + " is not a folder."},
        {ws, "", true, ""},
        {ws + "/", " " + extra + "/. ", false, ""},
        {ws_link, dir / "extra-link", false, ""},
        {ws + "/../ws", "", false, ""},
    };
    // The table shows a blank workspace of a project failing with the no-folder text, an empty
    // non-project workspace reported as missing with an empty name, and an extra folder with
    // spaces around it being named without them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workspace + " | " + c.extra);
        auto got = workspace::workspace_chat_folders(c.workspace, c.extra, c.project);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        // Every successful case must come back as the same canonical ws, including the trailing
        // slash, the link and the '/../ws' forms.
        EXPECT_EQ(got->root, ws);
        // An empty extra gives no extras. Any other successful extra must resolve to the one
        // canonical extra folder, after its surrounding spaces and trailing '/.' are gone.
        EXPECT_EQ(got->extras, c.extra.empty() ? std::vector<std::string>{} : std::vector<std::string>{extra});
    }
}

// Empty pieces and '.' are dropped, but '..' and dot-prefixed names are kept as they are; an empty
// or root-only path gives no names.
TEST(PathNames, NamesWithoutEmptyPiecesOrDots) {
    struct Case {
        std::string path;
        std::vector<std::string> names;
    } cases[] = {
        {"", {}},
        {"/", {}},
        {"/a//b/./c/", {"a", "b", "c"}},
        {"./a/../b", {"a", "..", "b"}},
        {"a/.git/x", {"a", ".git", "x"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        workspace::PathNames names(c.path);
        // next fills name and returns false once the names run out, which ends the loop.
        for (std::string_view name; names.next(name);) got.emplace_back(name);
        EXPECT_EQ(got, c.names) << c.path;
    }
}

// Paths match when their name lists match and they start the same way: '/w/p' differs from 'w/p',
// and a leading './' is kept apart from a bare relative name.
TEST(SamePath, ByNamesAndStart) {
    EXPECT_TRUE(workspace::same_path("/w/p", "/w//p/"));
    EXPECT_TRUE(workspace::same_path("/w/./p", "/w/p"));
    EXPECT_TRUE(workspace::same_path("./w", "./w/"));
    EXPECT_FALSE(workspace::same_path("/w/p", "w/p"));
    EXPECT_FALSE(workspace::same_path("./w", "w"));
    EXPECT_FALSE(workspace::same_path("/w/p", "/w/q"));
    EXPECT_FALSE(workspace::same_path("/w/p", "/w/p/q"));
}

}  // namespace
