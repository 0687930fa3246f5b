/*
 * Exercises the helpers that decide where a command word points and whether it lies inside the
 * workspace. workspace_expand_path reads a word as a shell user means it and gives a Path,
 * Unresolvable or NotPath answer. workspace_clean_path removes dot steps by text alone, and
 * workspace_resolve_path follows the deepest existing part through links and keeps the missing
 * rest. workspace_plain_path answers from one lookup only for plain existing paths, and
 * workspace_contains compares whole names. File-system tests build under a temporary directory
 * whose own path is first made real, and ScopedEnv undoes environment changes.
 */
#include "workspace/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "support/long_chain.h"
#include "support/temp_dir.h"

using workspace::ExpandedPath;
using workspace::WorkspaceFolders;
using testing_support::TempDir;

namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    // Saves each variable's earlier value, or its absence, before changing it; a nullopt value
    // unsets the variable. If a name is given twice, emplace keeps the first saved value, which is
    // the one from before the test.
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            m_saved.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    // Puts back every saved variable. A variable that was unset before is removed again, so a
    // later setenv inside the test on a name passed in here, as FOO below, is undone as well.
    ~ScopedEnv() {
        for (auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // Name to original value; nullopt means the variable was not set.
    std::map<std::string, std::optional<std::string>> m_saved;
};

// Unlike canonical in the folder tests, gives an empty string when realpath fails.
std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// What workspace_resolve_path gives, or the error text marked as such.
std::string resolved(std::string_view path) {
    auto r = workspace::workspace_resolve_path(path);
    return r ? *r : "error: " + r.error();
}

// Short names for the three kinds of answer, so each table row reads as word and expected outcome.
ExpandedPath P(std::string p) { return ExpandedPath::make_path(std::move(p)); }
const ExpandedPath UNRESOLVABLE = ExpandedPath::unresolvable();
const ExpandedPath NOT_PATH = ExpandedPath::not_path();

// Turns an answer into text so a failing comparison prints both the kind and the path. The last
// return covers a kind value outside the enumerators.
std::string describe(const ExpandedPath& e) {
    switch (e.kind) {
        case ExpandedPath::Kind::Path: return "Path(" + e.path + ")";
        case ExpandedPath::Kind::Unresolvable: return "Unresolvable";
        case ExpandedPath::Kind::NotPath: return "NotPath";
    }
    return "?";
}

}  // namespace

TEST(WorkspaceExpandPath, ReadsCommandWordsAsAShellUserMeansThem) {
    // TEMP is set so %TEMP% expands, and TMPDIR is set but empty. FOO, UNSET and USERPROFILE are
    // removed so the words naming them see no value from the surrounding environment.
    ScopedEnv env{{"HOME", "/home/u"},           {"FOO", std::nullopt}, {"UNSET", std::nullopt},
                  {"USERPROFILE", std::nullopt}, {"TEMP", "/var/tmp"},  {"TMPDIR", ""}};
    // Relative words and attached relative option values are joined to this base, for example
    // 'src/main.c' gives /data/ws/src/main.c.
    const std::string base = "/data/ws";
    struct Case {
        const char* word;
        ExpandedPath want;
    };
    // Options: '-o/etc/passwd' and '-o~/x' yield their attached value, and '-I../include' joins
    // its value to base as /data/ws/../include. '-la' is NotPath, while '-x', '--force' and
    // '--output=/tmp/x' are kept whole as names under base. '-ü' counts as one option letter
    // although it is two bytes, so '-ü/etc' gives /etc. Backslashes turn into slashes after '~'
    // but stay in 'C:\Users'. '$Env:HOME' is NotPath while '$env:HOME/y' expands.
    const Case cases[] = {
        {"", NOT_PATH},
        {"-", NOT_PATH},
        {"s3://bucket/key", NOT_PATH},
        {"a://b", NOT_PATH},
        {"~", P("/home/u")},
        {"~/a\\b", P("/home/u/a/b")},
        {"~\\a", P("/home/u/a")},
        {"~//a//", P("/home/u/a")},
        {"~/../x", P("/home/u/../x")},
        {"~bob/x", UNRESOLVABLE},
        {"~+", UNRESOLVABLE},
        {"$HOME", P("/home/u")},
        {"$HOME/x", P("/home/u/x")},
        {"${HOME}/x", P("/home/u/x")},
        {"$HOME.bak", NOT_PATH},
        {"${HOME", NOT_PATH},
        {"$", NOT_PATH},
        {"$1", NOT_PATH},
        {"$FOO", NOT_PATH},
        {"$FOO/x", UNRESOLVABLE},
        {"$env:USERPROFILE\\x", UNRESOLVABLE},
        {"%USERPROFILE%\\x", UNRESOLVABLE},
        {"%TEMP%", P("/var/tmp")},
        {"%TEMP", NOT_PATH},
        {"$Env:HOME", NOT_PATH},
        {"$env:HOME/y", P("/home/u/y")},
        {"$TMPDIR", UNRESOLVABLE},  // set but empty
        {"${}/x", NOT_PATH},
        {"-o/etc/passwd", P("/etc/passwd")},
        {"-o~/x", P("/home/u/x")},
        {"-la", NOT_PATH},
        {"-x", P("/data/ws/-x")},
        {"--force", P("/data/ws/--force")},
        {"--output=/tmp/x", P("/data/ws/--output=/tmp/x")},
        {"-D..", P("/data/ws/..")},
        {"-I../include", P("/data/ws/../include")},
        {"-ü", P("/data/ws/-ü")},  // two characters, three bytes
        {"-ü/etc", P("/etc")},     // option letter ü, attached "/etc"
        {"/etc", P("/etc")},
        {"src/main.c", P("/data/ws/src/main.c")},
        {"C:\\Users", P("/data/ws/C:\\Users")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        auto got = workspace::workspace_expand_path(c.word, base);
        EXPECT_EQ(describe(got), describe(c.want));
    }
}

TEST(WorkspaceExpandPath, UnsetOrEmptyHomeMakesTildeUnresolvable) {
    // Runs once with HOME unset and once with HOME empty. Each time '~', '~/x' and '$HOME/x' must
    // be Unresolvable rather than a path built from an empty home.
    for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv env{{"HOME", home}};
        EXPECT_EQ(workspace::workspace_expand_path("~/x", "/w"), UNRESOLVABLE);
        EXPECT_EQ(workspace::workspace_expand_path("~", "/w"), UNRESOLVABLE);
        EXPECT_EQ(workspace::workspace_expand_path("$HOME/x", "/w"), UNRESOLVABLE);
    }
}

TEST(WorkspaceExpandPath, VariableWithTailIsLookedUpOnceSet) {
    ScopedEnv env{{"FOO", std::nullopt}};
    EXPECT_EQ(workspace::workspace_expand_path("$FOO/x", "/w"), UNRESOLVABLE);
    ::setenv("FOO", "/opt/foo", 1);
    // The same word turns from Unresolvable into a path once FOO is set, so the variable is read
    // at each call.
    EXPECT_EQ(workspace::workspace_expand_path("$FOO/x", "/w"), P("/opt/foo/x"));
    EXPECT_EQ(workspace::workspace_expand_path("$FOO", "/w"), NOT_PATH);  // not one of the lone names
    // A variable name can never hold a NUL byte; nothing may be read up to it.
    EXPECT_EQ(workspace::workspace_expand_path(std::string_view("${FOO\0x}/y", 10), "/w"), UNRESOLVABLE);
}

TEST(WorkspaceCleanPath, RemovesDotStepsLexically) {
    // Cleaning works on text only. '..' removes the name before it but is kept at the start of a
    // relative path and right after the root, '.' and empty pieces vanish, and an all-dot result
    // becomes empty. Backslashes and '...' are ordinary names. Example: in 'a/../../b' the first
    // '..' removes 'a' and the second has nothing left to remove, giving '../b'.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/./b/../c//", "/a/c"},
        {"a/../../b", "../b"},
        {"../../x", "../../x"},
        {"/..", "/.."},
        {"/../a", "/../a"},
        {"/", "/"},
        {"", ""},
        {".", ""},
        {"a/..", ""},
        {"./a", "a"},
        {"//a//b/", "/a/b"},
        {"/a/b/../../..", "/.."},
        {"/a/.../b", "/a/.../b"},
        {"a\\..\\b", "a\\..\\b"},
    };
    for (auto [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(workspace::workspace_clean_path(in), want);
        // Cleaning is idempotent.
        EXPECT_EQ(workspace::workspace_clean_path(workspace::workspace_clean_path(in)), want);
    }
}

TEST(WorkspaceResolvePath, ResolvesTheDeepestExistingPartAndKeepsTheRest) {
    TempDir tmp;
    // The temporary folder may itself sit behind a link, so its real path is the base that every
    // expected result starts from.
    const std::string base = real(tmp.path());
    tmp.mkdir("srv/ws/sub");
    tmp.write("srv/ws/file.txt", "x");
    ASSERT_EQ(::symlink((base + "/srv/ws").c_str(), (base + "/ws-link").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (base + "/srv/ws/rel-link").c_str()), 0);
    ASSERT_EQ(::symlink((base + "/nowhere/at/all").c_str(), (base + "/srv/ws/dangling").c_str()), 0);
    ASSERT_EQ(::symlink((base + "/loop-b").c_str(), (base + "/loop-a").c_str()), 0);
    ASSERT_EQ(::symlink((base + "/loop-a").c_str(), (base + "/loop-b").c_str()), 0);

    // A missing tail is appended unchanged after the existing part is resolved:
    // 'ws-link/new/dir/f' becomes srv/ws plus 'new/dir/f'. Names under a file or under a dangling
    // link are kept as written. '..' after a missing name or a file is applied by text, so
    // 'file.txt/../sub' lands in srv/ws/sub.
    const std::pair<std::string, std::string> cases[] = {
        {base + "/ws-link/new/dir/f", base + "/srv/ws/new/dir/f"},
        {base + "/ws-link", base + "/srv/ws"},
        {base + "/ws-link/rel-link/x", base + "/srv/ws/sub/x"},
        {base + "/ws-link/file.txt/x", base + "/srv/ws/file.txt/x"},  // a file is no folder
        {base + "/ws-link/dangling", base + "/srv/ws/dangling"},      // the link itself stays
        {base + "/ws-link/dangling/deeper", base + "/srv/ws/dangling/deeper"},
        {base + "/ws-link/new/", base + "/srv/ws/new"},
        {"", ""},
        {"/", "/"},
        {"/..", "/"},
        {"/no-such-top-folder-here/a", "/no-such-top-folder-here/a"},
        {base + "/ws-link/sub/../file.txt", base + "/srv/ws/file.txt"},
        {base + "/ws-link/new/../sub", base + "/srv/ws/sub"},
        {base + "/ws-link/file.txt/../sub", base + "/srv/ws/sub"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(resolved(in), want);
    }
}

// Only a name that does not exist may end the part that is followed; any
// other failure leaves the path unresolved, with the place and the reason.
TEST(WorkspaceResolvePath, FailuresOtherThanMissingNamesAreErrors) {
    TempDir tmp;
    const std::string base = real(tmp.path());
    tmp.mkdir("ws");
    ASSERT_EQ(::symlink((base + "/loop-b").c_str(), (base + "/loop-a").c_str()), 0);
    ASSERT_EQ(::symlink((base + "/loop-a").c_str(), (base + "/loop-b").c_str()), 0);
    // The loop is reached through a relative link, so it is met only after one link has already
    // been followed.
    ASSERT_EQ(::symlink("../loop-a/x", (base + "/ws/into-loop").c_str()), 0);
    const std::string long_name(300, 'n');
    struct Case {
        std::string path;
        int code;
        std::string place;
    };
    // Only a prefix of the place is checked because the error may name either loop link; both
    // start with '/loop-'.
    const Case cases[] = {
        {base + "/loop-a/x", ELOOP, base + "/loop-"},
        {base + "/ws/into-loop/y", ELOOP, base + "/loop-"},
        {base + "/ws/" + long_name + "/x", ENAMETOOLONG, base + "/ws/" + long_name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = workspace::workspace_resolve_path(c.path);
        // *r is streamed only when the assertion fails, that is, when a path came back instead of
        // an error.
        ASSERT_FALSE(r) << *r;
        EXPECT_EQ(r.os_code(), c.code);
        EXPECT_TRUE(r.error().starts_with(c.place)) << r.error();
        // The ancestor lookup reports these same failures as an empty string, the same answer as
        // for an empty path.
        EXPECT_EQ(workspace::workspace_deepest_existing_ancestor(c.path), "");
    }
}

// realpath stops at 4,096 bytes of real path while the kernel opens the
// short path through links fine: a folder reached through links whose real
// path is longer must still be followed to where it really is.
TEST(WorkspaceResolvePath, FollowsLinksWhoseRealPathPassesThePathLimit) {
    TempDir tmp;
    const std::string base = real(tmp.path());
    tmp.mkdir("out");
    tmp.mkdir("ws");
    tmp.write("secret.txt", "outside");
    testing_support::LongChain chain(base + "/out");
    // The chain's real end must really be longer than PATH_MAX, or the rest of the test would not
    // reach that limit.
    ASSERT_GT(chain.real_end.size(), size_t(PATH_MAX));
    // One short link in the workspace to the long folder planted elsewhere.
    ASSERT_EQ(::symlink(chain.short_end.c_str(), (base + "/ws/l").c_str()), 0);
    EXPECT_EQ(resolved(base + "/ws/l/new.txt"), chain.real_end + "/new.txt");
    EXPECT_EQ(resolved(base + "/ws/l/f.txt"), chain.real_end + "/f.txt");
    const WorkspaceFolders folders{base + "/ws", {}};
    // The resolved file lies under out, not ws, so the workspace must not contain it even though
    // the word started inside ws.
    EXPECT_FALSE(workspace::workspace_contains(folders, resolved(base + "/ws/l/f.txt")));
    // A link at the end of the long folder is followed too.
    ASSERT_EQ(::symlink((base + "/secret.txt").c_str(), (chain.short_end + "/away").c_str()), 0);
    // The link at the end of the long folder leads back to base/secret.txt, whether it is reached
    // through the workspace link or through the chain's own short path.
    EXPECT_EQ(resolved(base + "/ws/l/away"), base + "/secret.txt");
    EXPECT_EQ(resolved(chain.short_end + "/away"), base + "/secret.txt");
    EXPECT_EQ(workspace::workspace_deepest_existing_ancestor(base + "/ws/l/x/y"), chain.real_end);
}

// The work grows with the path's length: a path of a million missing names
// (minutes when each shorter parent was tried again) ends at once.
TEST(WorkspaceResolvePath, CostsAsMuchAsThePathIsLong) {
    TempDir tmp;
    const std::string base = real(tmp.path());
    std::string path = base + "/missing";
    // Reserving avoids reallocating through the million appends, which add two million bytes after
    // base/missing.
    path.reserve(path.size() + 2'000'000);
    for (int i = 0; i < 1'000'000; ++i) path += "/a";
    EXPECT_EQ(resolved(path), path);
    std::string up = base + "/missing";
    // Half a million 'a/..' pairs cancel by text and leave base/missing/b, so '..' after missing
    // names must be cheap too.
    for (int i = 0; i < 500'000; ++i) up += "/a/..";
    EXPECT_EQ(resolved(up + "/b"), base + "/missing/b");
}

TEST(WorkspaceResolvePath, RelativePathsStartAtTheWorkingFolder) {
    TempDir tmp;
    const std::string base = real(tmp.path());
    tmp.mkdir("a");
    char old[PATH_MAX];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    // Only EXPECT checks sit between the two chdir calls, so a failing check still reaches the
    // chdir back to old.
    ASSERT_EQ(::chdir(base.c_str()), 0);
    EXPECT_EQ(resolved("a/missing"), base + "/a/missing");
    EXPECT_EQ(resolved("missing/too"), base + "/missing/too");
    // The expected parent comes from realpath rather than from cutting the string.
    EXPECT_EQ(resolved(".."), real(base + "/.."));
    ASSERT_EQ(::chdir(old), 0);
}

TEST(WorkspaceResolvePath, NamesThatAreNotUtf8AreKeptAsBytes) {
    TempDir tmp;
    const std::string base = real(tmp.path());
    // The folder name holds bytes that are not UTF-8. It must be found on disk and kept byte for
    // byte, together with the missing name after it.
    const std::string odd = base + "/bad\xff\xfe";
    tmp.mkdir("bad\xff\xfe");
    EXPECT_EQ(resolved(odd + "/new\x80"), odd + "/new\x80");
    // A NUL byte names nothing; the path is judged by its parent, never cut short.
    std::string with_nul = base + std::string("/x\0y", 4);
    EXPECT_EQ(resolved(with_nul), with_nul);
}

// The one-lookup answer is given only where it is the real path: every
// name there, no link on the way or at the end, no ".." step. Anything else
// is left to the walk.
TEST(WorkspacePlainPath, AnswersOnlyForPathsWithoutLinksOrMissingNames) {
    using workspace::PlainKind;
    TempDir tmp;
    const std::string base = real(tmp.path());
    tmp.mkdir("ws/sub");
    tmp.write("ws/file.txt", "x");
    ASSERT_EQ(::symlink((base + "/ws").c_str(), (base + "/ws-link").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (base + "/ws/rel-link").c_str()), 0);
    ASSERT_EQ(::symlink("file.txt", (base + "/ws/file-link").c_str()), 0);
    ASSERT_EQ(::symlink((base + "/nowhere").c_str(), (base + "/ws/dangling").c_str()), 0);
    // Opening a FIFO for reading would block with no writer, so this entry tests that the lookup
    // only inspects it.
    ASSERT_EQ(::mkfifo((base + "/ws/fifo").c_str(), 0600), 0);
    const std::string long_name(300, 'n');
    struct Case {
        std::string path;
        PlainKind kind;
        std::optional<std::string> want;
    };
    // Folder needs a folder, so file.txt is answered only under Any, and a '/' or '/.' after a
    // file gets no answer. Repeated slashes and '.' are cleaned in an answer, so '//ws/./sub/'
    // gives ws/sub. The /proc/self entries, relative and empty paths all get no answer.
    const Case cases[] = {
        {base + "/ws", PlainKind::Folder, base + "/ws"},
        {base + "//ws/./sub/", PlainKind::Folder, base + "/ws/sub"},
        {base + "/ws/file.txt", PlainKind::Any, base + "/ws/file.txt"},
        {base + "/ws/fifo", PlainKind::Any, base + "/ws/fifo"},  // looked up, never opened for reading
        {"/", PlainKind::Folder, "/"},
        {base + "/ws/file.txt", PlainKind::Folder, std::nullopt},
        {base + "/ws/file.txt/", PlainKind::Any, std::nullopt},
        {base + "/ws/file.txt/.", PlainKind::Any, std::nullopt},
        {base + "/ws-link", PlainKind::Folder, std::nullopt},
        {base + "/ws-link/file.txt", PlainKind::Any, std::nullopt},
        {base + "/ws/rel-link", PlainKind::Any, std::nullopt},
        {base + "/ws/file-link", PlainKind::Any, std::nullopt},
        {base + "/ws/dangling", PlainKind::Any, std::nullopt},
        {base + "/ws/new.txt", PlainKind::Any, std::nullopt},
        {base + "/ws/sub/..", PlainKind::Folder, std::nullopt},
        {base + "/ws/sub/../file.txt", PlainKind::Any, std::nullopt},
        {base + "/ws/" + long_name, PlainKind::Any, std::nullopt},
        {base + std::string("/ws\0/file.txt", 13), PlainKind::Any, std::nullopt},
        {"/proc/self/cwd", PlainKind::Folder, std::nullopt},
        {"/proc/self/root/tmp", PlainKind::Folder, std::nullopt},
        {"ws", PlainKind::Any, std::nullopt},
        {"", PlainKind::Any, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = workspace::workspace_plain_path(c.path, c.kind);
        EXPECT_EQ(got, c.want);
        // Where it answers, the walk and realpath agree with it.
        if (got) {
            EXPECT_EQ(resolved(c.path), *got);
            EXPECT_EQ(real(c.path), *got);
        }
    }
}

TEST(WorkspaceDeepestExistingAncestor, IsCanonical) {
    TempDir tmp;
    const std::string base = real(tmp.path());
    tmp.mkdir("a/b");
    ASSERT_EQ(::symlink((base + "/a").c_str(), (base + "/l").c_str()), 0);
    // Through the link l, the deepest existing folder a/b is returned by its real path; a path
    // that is itself a link gives the link's target.
    EXPECT_EQ(workspace::workspace_deepest_existing_ancestor(base + "/l/b/c/d"), base + "/a/b");
    EXPECT_EQ(workspace::workspace_deepest_existing_ancestor(base + "/l"), base + "/a");
    EXPECT_EQ(workspace::workspace_deepest_existing_ancestor(""), "");
}

TEST(WorkspaceContains, ComparesWholeComponents) {
    const WorkspaceFolders folders{"/srv/ws", {"/srv/shared"}};
    // '/srv/ws2' and '/srv/w' share text with /srv/ws but not whole names, case counts, and
    // relative or empty paths are never inside. '/srv/ws/../x' counts as inside because no '..' is
    // applied here, so paths must be cleaned and resolved before this check.
    const std::pair<const char*, bool> cases[] = {
        {"/srv/ws", true},   {"/srv/ws/a", true},     {"/srv/ws/", true}, {"/srv/ws2", false},
        {"/srv/w", false},   {"/srv/shared/b", true}, {"/srv", false},    {"/", false},
        {"srv/ws/a", false}, {"/srv/ws/../x", true},  {"/SRV/ws", false}, {"", false},
    };
    for (auto [path, want] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(workspace::workspace_contains(folders, path), want);
    }
    // The root folder holds every absolute path; an empty folder holds nothing.
    EXPECT_TRUE(workspace::workspace_contains(WorkspaceFolders{"/", {}}, "/etc/passwd"));
    EXPECT_FALSE(workspace::workspace_contains(WorkspaceFolders{"", {}}, "a/b"));
    EXPECT_FALSE(workspace::workspace_contains(WorkspaceFolders{"", {""}}, "/a"));
}

TEST(WorkspaceContains, HoldsThroughSymbolicLinksOnlyOnceResolved) {
    TempDir tmp;
    const std::string base = real(tmp.path());
    tmp.mkdir("ws");
    tmp.mkdir("outside");
    ASSERT_EQ(::symlink((base + "/outside").c_str(), (base + "/ws/link").c_str()), 0);
    const WorkspaceFolders folders{base + "/ws", {}};
    // Cleans the word and then resolves links before asking about containment, which is the order
    // the check needs.
    auto check = [&](const std::string& p) {
        return workspace::workspace_contains(folders, resolved(workspace::workspace_clean_path(p)));
    };
    // The link inside ws leads to outside, so both the link and names under it are rejected once
    // resolved.
    EXPECT_FALSE(check(base + "/ws/link/secret"));
    EXPECT_FALSE(check(base + "/ws/link"));
    // Cleaning removes 'sub/../..' and leaves base/outside/x, which is outside ws.
    EXPECT_FALSE(check(base + "/ws/sub/../../outside/x"));
    // A missing name under ws resolves to itself and stays inside.
    EXPECT_TRUE(check(base + "/ws/new/file"));
}
