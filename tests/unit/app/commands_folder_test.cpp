// The folder status words and the project context reply, on real files.
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/commands_folder.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

TEST(PathStatus, AnswersOneWordPerKindOfPath) {
    TempDir dir;
    dir.mkdir("ws");
    const std::string file = dir.write("file.txt", "x");
    ASSERT_EQ(::symlink((dir / "ws").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    struct Case {
        std::string path;
        const char* word;
    };
    // Input is trimmed of surrounding whitespace, and symlinks and ".." are followed. A dangling
    // link and a path below a file are "missing", not "not_folder". Relative paths and an
    // unexpanded "~" or "$HOME" are "invalid". The last case is nine bytes with a NUL inside, and
    // it must not be cut at the NUL into the existing "/tmp".
    const Case cases[] = {
        {"  " + dir.path() + "/ws \t", "ok"},
        {dir / "link", "ok"},
        {dir / "ws/../ws", "ok"},
        {"/tmp", "ok"},
        {file, "not_folder"},
        {"/dev/null", "not_folder"},
        {dir / "absent", "missing"},
        {dir / "dangling", "missing"},
        {file + "/below", "missing"},
        {"", "invalid"},
        {"   ", "invalid"},
        {"tmp", "invalid"},
        {"~/x", "invalid"},
        {"$HOME", "invalid"},
        {std::string("/tmp\0/etc", 9), "missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Both entry points must give the same word, the second wrapped as a JSON string.
        EXPECT_EQ(app::workspace_path_status(c.path), c.word);
        auto answer = app::agent_path_status(c.path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, core::OrderedJson(c.word));
    }
}

TEST(PickFolder, TitleIsTheExactText) {
    const std::string title = app::PICK_FOLDER_TITLE;
    // Sizes are counted in bytes. U+200C takes three bytes in UTF-8, and the title holds it once,
    // right after the first word, at byte 8.
    EXPECT_EQ(title.size(), 49u);
    EXPECT_EQ(title.find("\xe2\x80\x8c"), 8u);  // one U+200C after the first word
    EXPECT_EQ(title.find("\xe2\x80\x8c", 9), std::string::npos);
}

TEST(ProjectContext, ReplyAndErrors) {
    auto blank = app::agent_project_context(" \t ");
    // Whitespace alone counts as no folder selected.
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "No workspace folder is selected.");

    TempDir dir;
    auto missing = app::agent_project_context(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "The workspace folder " + (dir / "absent") + " does not exist on this computer.");

    dir.write("ws/AGENTS.md", "first");
    dir.write("ws/AGENT.md", "second");
    // With both files present, AGENTS.md wins and AGENT.md's text is ignored.
    auto both = app::agent_project_context(dir / "ws");
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->dump(),
              R"({"instructions_file":"AGENTS.md","instructions":"first","memory_index":"","memories":0})");

    dir.write("only/AGENT.md", "second");
    // Without AGENTS.md, the other name is used.
    auto one = app::agent_project_context(dir / "only");
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)["instructions_file"], "AGENT.md");

    dir.mkdir("none");
    auto none = app::agent_project_context(dir / "none");
    ASSERT_TRUE(none);
    // A folder with no instructions file gives empty fields and zero memories, not an error.
    EXPECT_EQ(none->dump(), R"({"instructions_file":"","instructions":"","memory_index":"","memories":0})");
}

}  // namespace
