/*
 * Tests the mention walker from both ends: first the pure skip rules for folder and file names,
 * then full walks over temporary trees built on disk. Each walk goes through the walked helper,
 * which runs mention_walk from a canonical root, collects every IndexEntry the callback receives
 * and keeps the truncation flag the walk returns. Roots pass through realpath first, so the
 * absolute paths given to the folder rules name the same tree the walker sees. Entries carry paths
 * relative to the root with '/' separators, a kind of 1 for folders, and an mtime.
 */
#include <climits>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include "support/scoped_env.h"

#include "mention/walk.h"
#include "support/temp_dir.h"
#include "walk/walk.h"

using namespace mention;
using testing_support::TempDir;

namespace {

// Resolves links and relative parts with realpath, and returns an empty string when realpath
// fails.
std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Result of one walk: the entries in the order the callback got them, and the flag mention_walk
// returned.
struct Walked {
    std::vector<IndexEntry> entries;
    bool truncated = false;
    // A set, so comparisons ignore walk order and duplicate paths collapse into one.
    std::set<std::string> paths() const {
        std::set<std::string> out;
        for (const auto& e : entries) out.insert(e.path);
        return out;
    }
};

// Runs a walk with a stop flag that nothing sets. The default limit of 300000 is far above any
// tree these tests build, so truncation only shows where a test passes a small limit.
Walked walked(const std::string& root, std::string_view folder = "", bool one_level = false, size_t limit = 300000) {
    Walked w;
    std::atomic<bool> stop{false};
    w.truncated = mention_walk(root, folder, one_level, stop, limit, [&](IndexEntry e) { w.entries.push_back(e); });
    return w;
}

using ScopedEnv = testing_support::ScopedEnv;

}  // namespace

// Each case gives a path relative to the root and whether the folder rule drops it. Names match
// case-insensitively (Node_Modules, VENDOR, Pods). Some rules need a parent: var/log is dropped at
// any depth but myvar/log is kept. Names are matched whole, so build is dropped and builds is
// kept. An EGG-INFO ending is dropped only after a stem and a dot.
TEST(WalkRules, FolderNamesAndEndings) {
    TempDir tmp;
    const std::string r = real(tmp.path());
    struct Case {
        const char* rel;
        bool skipped;
    } cases[] = {
        {"Node_Modules", true}, {"VENDOR", true},  {"x/.git", true},      {"my_pkg.EGG-INFO", true},
        {"egg-info", false},    {"var/log", true}, {"app/var/log", true}, {"STORAGE/Framework", true},
        {"myvar/log", false},   {"src", false},    {"x.zip", false},      {"a/wp-content/cache", true},
        {"Pods", true},         {"pods", true},    {"build", true},       {"builds", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        std::string rel = c.rel;
        // Takes the last component, or the whole path when it has no slash.
        std::string name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
        EXPECT_EQ(mention_rule_dir_skips(rel, name, r + "/" + rel), c.skipped);
    }
}

// Some folders are dropped only because of a marker: bin beside a .csproj, obj beside a .sln, deps
// beside mix.exs, and an env folder that holds a pyvenv.cfg file. go/bin and other/deps show that
// the same names without a marker are kept, and py3 shows that a pyvenv.cfg folder does not count.
TEST(WalkRules, MarkerFolders) {
    TempDir tmp;
    const std::string r = real(tmp.path());
    tmp.write("cs/app.csproj", "");
    tmp.mkdir("cs/bin");
    tmp.write("sln/.sln", "");
    tmp.mkdir("sln/obj");
    tmp.write("go/main.go", "");
    tmp.mkdir("go/bin");
    tmp.write("py/env/pyvenv.cfg", "");
    tmp.mkdir("py2/env");
    tmp.mkdir("py3/env/pyvenv.cfg");  // a folder, not a file
    tmp.write("ex/mix.exs", "");
    tmp.mkdir("ex/deps");
    tmp.mkdir("other/deps");

    struct Case {
        const char* rel;
        bool skipped;
    } cases[] = {
        {"cs/bin", true},   {"sln/obj", true},  {"go/bin", false}, {"py/env", true},
        {"py2/env", false}, {"py3/env", false}, {"ex/deps", true}, {"other/deps", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        std::string rel = c.rel;
        // Every case holds a slash, so rfind + 1 starts the last component.
        EXPECT_EQ(mention_rule_dir_skips(rel, rel.substr(rel.rfind('/') + 1), r + "/" + rel), c.skipped);
    }
    // A folder whose parent cannot be listed is kept.
    EXPECT_FALSE(mention_rule_dir_skips("gone/bin", "bin", r + "/gone/bin"));
}

// Extensions match case-insensitively and only as the final suffix: archive.zip.txt is kept while
// archive.tar.gz is dropped. A bare dotted name such as .zip counts as no extension. Some exact
// names are dropped whatever their case.
TEST(WalkRules, FileNames) {
    struct Case {
        const char* name;
        bool skipped;
    } cases[] = {
        {"photo.ZIP", true}, {"lib.so", true},           {".DS_Store", true},      {"thumbs.DB", true},
        {".zip", false},     {"archive.zip.txt", false}, {"archive.tar.gz", true}, {".bashrc", false},
        {"main.o", true},    {"main.c", false},          {"libx.a", true},         {"README", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mention_rule_file_skips(c.name), c.skipped);
    }
    // Ignore files are recognised by exact, case-sensitive name.
    EXPECT_TRUE(mention_is_ignore_file(".gitignore"));
    EXPECT_TRUE(mention_is_ignore_file(".ignore"));
    EXPECT_FALSE(mention_is_ignore_file(".GITIGNORE"));
}

// One tree covers every source of exclusion at once: the folder rules (.git, node_modules), the
// file rules (pkg.zip), a nested .gitignore that applies only under src, the root .ignore and
// .git/info/exclude. Dot files and dot folders that no rule names stay in.
TEST(Walk, AdmitsWhatTheRulesAndIgnoreFilesLeave) {
    TempDir tmp;
    tmp.write(".env", "x");
    tmp.write(".github/workflows/ci.yml", "x");
    tmp.write(".git/HEAD", "x");
    tmp.write(".git/info/exclude", "local-only.txt\n");
    tmp.write("local-only.txt", "x");
    tmp.write("node_modules/a/index.js", "x");
    tmp.write("src/main.rs", "x");
    tmp.write("src/gen/out.rs", "x");
    tmp.write("src/.gitignore", "gen/\n*.log\n");
    tmp.write("src/run.log", "x");
    tmp.write("x.zip/inner.txt", "x");  // a folder named like an archive is walked
    tmp.write("pkg.zip", "x");
    tmp.write(".ignore", "secret.txt\n");
    tmp.write("secret.txt", "x");
    tmp.mkdir("real");
    // The link points at a folder, yet it is expected with kind 0 and no children, so the walker
    // does not descend through it.
    ASSERT_EQ(::symlink((tmp.path() + "/real").c_str(), (tmp.path() + "/link").c_str()), 0);

    auto w = walked(real(tmp.path()));
    EXPECT_FALSE(w.truncated);
    EXPECT_EQ(w.paths(), (std::set<std::string>{".env", ".github", ".github/workflows", ".github/workflows/ci.yml",
                                                ".ignore", "link", "real", "src", "src/.gitignore", "src/main.rs",
                                                "x.zip", "x.zip/inner.txt"}));
    for (const auto& e : w.entries) {
        if (e.path == "link") {
            EXPECT_EQ(e.kind, 0) << "a link to a folder is a file";
        } else if (e.path == "src") {
            EXPECT_EQ(e.kind, 1);
        } else if (e.path == "src/main.rs") {
            // Only checks that an mtime was read, since the time the file was written is not
            // fixed.
            EXPECT_GT(e.mtime, 0u);
        }
    }
}

// HOME and XDG_CONFIG_HOME point at a fake home whose git ignore file drops *.md. The mention walk
// must still list notes.md, while a plain walk::walk with default options shows that the global
// file would otherwise hide it.
TEST(Walk, LeavesOutTheGlobalExcludesFile) {
    TempDir home;
    home.write(".config/git/ignore", "*.md\n");
    ScopedEnv h("HOME", home.path());
    ScopedEnv x("XDG_CONFIG_HOME", home.path() + "/.config");
    TempDir tmp;
    tmp.write("notes.md", "x");
    EXPECT_EQ(walked(real(tmp.path())).paths(), (std::set<std::string>{"notes.md"}));
    // The same walk with the global file read would leave it out.
    walk::WalkOptions read_global;
    bool seen = false;
    walk::walk(real(tmp.path()), read_global, [&](const walk::WalkEntry& e) {
        seen = seen || e.name == "notes.md";
        return walk::WalkStep::Continue;
    });
    EXPECT_FALSE(seen);
}

// Builds one chain of 25 nested folders, d1/d2/.../d25. A full walk yields 24 entries, so the 25th
// level is never indexed. Listing folder 24 one level deep yields nothing for the same reason,
// while listing folder 23 yields folder 24. The limit therefore counts depth from the root, not
// from the listed folder.
TEST(Walk, DepthLimitCountsFromTheRoot) {
    TempDir tmp;
    std::string deep;
    for (int i = 1; i <= 25; ++i) deep += (i > 1 ? "/d" : "d") + std::to_string(i);
    tmp.mkdir(deep);
    const std::string r = real(tmp.path());

    auto all = walked(r);
    EXPECT_EQ(all.entries.size(), 24u);  // the 25th component is never indexed
    std::string folder24 = deep.substr(0, deep.rfind('/'));
    EXPECT_TRUE(walked(r, folder24, true).entries.empty());
    std::string folder23 = folder24.substr(0, folder24.rfind('/'));
    auto one = walked(r, folder23, true);
    ASSERT_EQ(one.entries.size(), 1u);
    EXPECT_EQ(one.entries[0].path, folder24);
}

TEST(Walk, OneLevelListsOnlyDirectChildren) {
    TempDir tmp;
    tmp.write("a/b/c.txt", "x");
    tmp.write("a/d.txt", "x");
    EXPECT_EQ(walked(real(tmp.path()), "a", true).paths(), (std::set<std::string>{"a/b", "a/d.txt"}));
}

// A limit of n returns n entries and reports truncation, even when the tree holds exactly n
// entries (three files with limit 3). A limit above the count reports none. A limit of 0 yields
// nothing and is still truncated.
TEST(Walk, LimitAndStop) {
    TempDir tmp;
    for (int i = 0; i < 10; ++i) {
        std::string name = "f";  // appended, not "f" + ...: gcc 12 misreads that as an overlap
        name += std::to_string(i);
        tmp.write(name, "x");
    }
    const std::string r = real(tmp.path());
    auto three = walked(r, "", false, 3);
    EXPECT_TRUE(three.truncated);
    EXPECT_EQ(three.entries.size(), 3u);
    EXPECT_TRUE(walked(r, "", false, 0).truncated);
    EXPECT_TRUE(walked(r, "", false, 0).entries.empty());

    TempDir small;
    for (int i = 0; i < 3; ++i) small.write("f" + std::to_string(i), "x");
    auto exact = walked(real(small.path()), "", false, 3);
    EXPECT_TRUE(exact.truncated);
    EXPECT_EQ(exact.entries.size(), 3u);
    EXPECT_FALSE(walked(real(small.path()), "", false, 4).truncated);

    std::atomic<bool> stop{false};
    size_t seen = 0;
    // The callback sets stop on the second entry. The walk then delivers no more and returns
    // false, so a stop is told apart from reaching the limit.
    bool truncated = mention_walk(r, "", false, stop, 300000, [&](IndexEntry) {
        if (++seen == 2) stop = true;
    });
    EXPECT_FALSE(truncated);
    EXPECT_EQ(seen, 2u);
}

// A start folder that does not exist under the root yields no entries.
TEST(Walk, MissingStartYieldsNothing) {
    TempDir tmp;
    EXPECT_TRUE(walked(real(tmp.path()), "nope").entries.empty());
}
