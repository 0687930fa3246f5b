// Ignore-file rules: one file's lines, and the precedence of the files of a
// folder, its ancestors, the repository and the user.
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include "support/scoped_env.h"

#include "support/temp_dir.h"
#include "walk/ignore.h"

namespace {

using walk::IgnoreMatch;
using walk::IgnoreRules;
using testing_support::TempDir;

constexpr auto N = IgnoreMatch::None;
constexpr auto I = IgnoreMatch::Ignore;
constexpr auto W = IgnoreMatch::Whitelist;

std::string_view base_name(std::string_view rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

TEST(IgnoreRules, ReadLinesAsGitDoes) {
    struct Row {
        const char* rules;
        const char* path;
        bool is_dir;
        IgnoreMatch want;
    };
    const Row rows[] = {
        {"*.o", "a.o", false, I},
        {"*.o", "src/deep/a.o", false, I},
        {"*.o", "a.oo", false, N},
        {"build/", "build", true, I},
        {"build/", "build", false, N},  // folders only
        {"build/", "src/build", true, I},
        {"/build", "build", false, I},
        {"/build", "src/build", false, N},  // a leading "/" anchors
        {"doc/frotz", "doc/frotz", false, I},
        {"doc/frotz", "a/doc/frotz", false, N},  // so does a middle one
        {"doc/frotz/", "doc/frotz", true, I},
        {"frotz/", "a/frotz", true, I},
        {"**/foo", "x/y/foo", false, I},
        {"**/foo/bar", "foo/bar", false, I},
        {"abc/**", "abc/x/y", false, I},
        {"abc/**", "abc", true, N},
        {"a/**/b", "a/x/y/b", false, I},
        {"*.log\n!keep.log", "keep.log", false, W},
        {"*.log\n!keep.log", "other.log", false, I},
        {"!keep.log\n*.log", "keep.log", false, I},  // the last matching line decides
        {"# comment", "# comment", false, N},
        {"\\#hash", "#hash", false, I},
        {"\\!bang", "!bang", false, I},
        {"trail   ", "trail", false, I},  // trailing spaces dropped
        {"esc\\ ", "esc ", false, I},     // unless escaped
        {"esc\\ ", "esc", false, N},
        {"crlf\r\nnext", "crlf", false, I},  // one "\r" before "\n" dropped
        {"crlf\r\nnext", "next", false, I},
        {"last\r", "last", false, I},
        {"\xEF\xBB\xBF"
         "bom",
         "bom", false, I},  // a byte-order mark is skipped
        {"", "x", false, N},
        {"   ", " ", false, N},
        {"/", "x", true, N},
        {"!", "x", false, N},
        {"[abc", "[abc", false, N},  // broken lines match nothing
        {"a?c", "abc", false, I},
        {"a[!b]c", "axc", false, I},
        {"*", "x/y", false, I},  // matched against the last component
        {"x*/y", "xa/y", false, I},
        {"x*/y", "x/a/y", false, N},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("rules ") + r.rules + " path " + r.path);
        EXPECT_EQ(IgnoreRules::parse(r.rules).match(r.path, base_name(r.path), r.is_dir), r.want);
    }
}

TEST(IgnoreRules, ReportsTheDecidingLine) {
    auto rules = IgnoreRules::parse("# c\n*.o\n\n!a.o\n");
    const walk::IgnorePattern* p = rules.matching_pattern("a.o", "a.o", false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->line, 4u);
    EXPECT_EQ(p->text, "!a.o");
    EXPECT_TRUE(p->negated);
}

// Points HOME and XDG_CONFIG_HOME elsewhere for one test.
using EnvGuard = testing_support::ScopedEnv;

class IgnoreFiles : public ::testing::Test {
protected:
    IgnoreFiles() : m_home("HOME", home.path()), m_xdg("XDG_CONFIG_HOME", std::nullopt) {}

    IgnoreMatch check(std::string_view rel, bool is_dir = false,
                      walk::GlobalExcludes global = walk::GlobalExcludes::Read) {
        return walk::IgnoreChecker(ws.path(), global).check(rel, is_dir);
    }

    TempDir home, ws;
    EnvGuard m_home, m_xdg;
};

TEST_F(IgnoreFiles, DeeperFilesWinAndDotIgnoreBeatsGitignore) {
    ws.write(".gitignore", "*.log\n");
    ws.write("sub/.gitignore", "!keep.log\n");
    ws.write("sub/keep.log", "");
    ws.write("other/keep.log", "");
    EXPECT_EQ(check("sub/keep.log"), W);
    EXPECT_EQ(check("other/keep.log"), I);

    ws.write("sub/.ignore", "keep.log\n");
    EXPECT_EQ(check("sub/keep.log"), I);
    ws.write(".ignore", "!*.log\n");
    EXPECT_EQ(check("other/keep.log"), W);  // any .ignore beats every .gitignore
    EXPECT_EQ(check("sub/keep.log"), I);    // and the deeper .ignore wins
}

TEST_F(IgnoreFiles, InsideAnIgnoredFolderEverythingIsIgnored) {
    ws.write(".gitignore", "out/\n!out/keep\n");
    ws.write("out/keep", "");
    EXPECT_EQ(check("out", true), I);
    EXPECT_EQ(check("out/keep"), I);
}

TEST_F(IgnoreFiles, ApplyOutsideARepositoryAndInAncestors) {
    ws.write(".gitignore", "*.tmp\nsub/deep.txt\n");
    ws.write("sub/a.tmp", "");
    EXPECT_EQ(check("sub/a.tmp"), I);
    // The rules of a folder above the walk's start apply to what lies below it.
    walk::IgnoreChecker below(ws / "sub", walk::GlobalExcludes::Read);
    EXPECT_EQ(below.check("a.tmp", false), I);
    EXPECT_EQ(below.check("deep.txt", false), I);
}

TEST_F(IgnoreFiles, RepositoryRootStopsOuterGitignoreButNotDotIgnore) {
    ws.write(".gitignore", "*.a\n");
    ws.write(".ignore", "*.b\n");
    ws.mkdir("repo/.git/info");
    ws.write("repo/.git/info/exclude", "*.c\n");
    ws.write("repo/x.a", "");
    EXPECT_EQ(check("repo/x.a"), N);
    EXPECT_EQ(check("repo/x.b"), I);
    EXPECT_EQ(check("repo/x.c"), I);
    EXPECT_EQ(check("x.c"), N);  // the exclude file speaks for its repository only
    // .gitignore beats info/exclude.
    ws.write("repo/.gitignore", "!keep.c\n");
    EXPECT_EQ(check("repo/keep.c"), W);
}

TEST_F(IgnoreFiles, GitFileOfAWorkTreePointsAtTheExcludeFile) {
    ws.mkdir("main/.git/info");
    ws.write("main/.git/info/exclude", "*.x\n");
    ws.mkdir("main/.git/worktrees/wt");
    ws.write("main/.git/worktrees/wt/commondir", "../..\n");
    ws.write("wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
    EXPECT_EQ(check("wt/a.x"), I);
}

TEST_F(IgnoreFiles, GlobalExcludesFileFromConfigOrDefault) {
    home.write(".config/git/ignore", "*.swp\n");
    EXPECT_EQ(check("a.swp"), I);
    EXPECT_EQ(check("a.swp", false, walk::GlobalExcludes::Skip), N);

    // core.excludesFile replaces the default file.
    home.write("my-excludes", "*.bak\n");
    home.write(".gitconfig", "[user]\n\tname = x\n[Core]\n\texcludesFile = \"~/my-excludes\" ; why\n");
    EXPECT_EQ(check("a.bak"), I);
    EXPECT_EQ(check("a.swp"), N);
    EXPECT_EQ(walk::global_excludes_path(), home / "my-excludes");

    // A local rule beats the global one.
    ws.write(".gitignore", "!a.bak\n");
    EXPECT_EQ(check("a.bak"), W);
}

TEST_F(IgnoreFiles, XdgConfigHomeIsHonoured) {
    TempDir xdg;
    EnvGuard guard("XDG_CONFIG_HOME", xdg.path());
    xdg.write("git/ignore", "*.q\n");
    EXPECT_EQ(check("a.q"), I);
    xdg.write("git/config", "[core]\nexcludesfile = /nonexistent/file\n");
    EXPECT_EQ(check("a.q"), N);
}

TEST_F(IgnoreFiles, OddIgnoreFilesAreNotRead) {
    // A FIFO named .gitignore must not hang the reader; a link named
    // .gitignore is not followed, as git does not follow it.
    ASSERT_EQ(::mkfifo((ws / ".gitignore").c_str(), 0644), 0);
    EXPECT_EQ(check("x"), N);
    ws.write("target", "x\n");
    ws.mkdir("sub");
    ASSERT_EQ(::symlink((ws / "target").c_str(), (ws / "sub/.gitignore").c_str()), 0);
    EXPECT_EQ(check("sub/x"), N);
}

}  // namespace
