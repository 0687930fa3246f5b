// Project memory on disk: save, forget, the index, listing and the project
// context, in temporary workspaces.
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/text.h"
#include "support/temp_dir.h"
#include "tools/file_tools.h"
#include "tools/memory.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;

constexpr std::string_view HEADER =
    "# Quelt Agent memory\n\nWhat Quelt Agent remembers about this project. Each memory is one file under "
    "memory/.\n\n";

class MemoryFiles : public ::testing::Test {
protected:
    MemoryFiles() {
        char canonical[PATH_MAX];
        EXPECT_NE(::realpath(m_dir.path().c_str(), canonical), nullptr);
        root = canonical;
        folders.root = root;
    }
    std::string at(std::string_view rel) const { return root + "/" + std::string(rel); }
    std::string write(std::string_view rel, std::string_view text) const { return m_dir.write(rel, text); }
    std::string now_stamp() const {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
        return tools::memory_timestamp(secs);
    }

    TempDir m_dir;
    std::string root;
    workspace::WorkspaceFolders folders;
    core::ManualClock clock;  // holds still, so "now" is known
    tools::MemoryLocks locks;
};

TEST_F(MemoryFiles, SaveWritesTheFileAndTheIndex) {
    auto result = tools::memory_save(locks, root, "", "Build steps", " How \n to build ",
                                     "  Run make.\r\nThen test.\n\n\t", clock);
    ASSERT_TRUE(result.ok) << result.output;
    EXPECT_EQ(result.output, "Saved .quelt-agent/memory/build-steps.md (1 memory in .quelt-agent/index.md).");
    std::string now = now_stamp();
    EXPECT_EQ(read_file(at(".quelt-agent/memory/build-steps.md")),
              fmt::format("---\ntitle: Build steps\ndescription: How to build\ncreated: {0}\nupdated: {0}\n---\n\n"
                          "  Run make.\nThen test.\n",
                          now));
    EXPECT_EQ(read_file(at(".quelt-agent/index.md")),
              fmt::format("{}- [Build steps](memory/build-steps.md) - How to build (updated {} {} UTC)\n", HEADER,
                          now.substr(0, 10), now.substr(11, 5)));

    auto second = tools::memory_save(locks, root, "other.md", "Other", "", "x", clock);
    EXPECT_EQ(second.output, "Saved .quelt-agent/memory/other.md (2 memories in .quelt-agent/index.md).");
}

TEST_F(MemoryFiles, SlugsDerivedFromTitles) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    struct Row {
        std::string title;
        std::string slug;
    } rows[] = {
        {"Build & Test steps", "build-test-steps"},      {"  ÄRGER über Straße!  ", "ärger-über-straße"},
        {"یادداشت\u200Cهای پروژه", "یادداشت-های-پروژه"}, {"v2.0 -- notes", "v2-0-notes"},
        {"!!! ???", fmt::format("memory-{}", secs)},     {std::string(59, 'a') + " bbbb", std::string(59, 'a')},
        {std::string(70, 'b'), std::string(60, 'b')},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.title);
        auto prepared = tools::memory_prepare(folders, "", r.title, "", "content", clock);
        ASSERT_TRUE(prepared) << prepared.error();
        EXPECT_EQ(prepared->slug, r.slug);
    }
}

TEST_F(MemoryFiles, PrepareRefusals) {
    write(".quelt-agent/memory/taken.md/inner", "");
    struct Row {
        std::string slug, title, content, error;
    } rows[] = {
        {"../x", " \n ", "c", "title is empty."},
        {"../x", "t", " \n\t", "content is empty."},
        {"../x", "t", "c", "The slug ../x may not contain path separators or ..; pass a plain name like build-steps."},
        {"taken", "t", "c", ".quelt-agent/memory/taken.md is a folder."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error);
        auto prepared = tools::memory_prepare(folders, r.slug, r.title, "", r.content, clock);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), r.error);
        auto saved = tools::memory_save(locks, root, r.slug, r.title, "", r.content, clock);
        EXPECT_EQ(saved, tools::ToolOutcome::failure(r.error));
    }
}

TEST_F(MemoryFiles, ReplacingKeepsCreatedAndTheFileMode) {
    std::string path =
        write(".quelt-agent/memory/notes.md",
              "---\ntitle: Old\ncreated:  2020-01-01T00:00:00Z \nupdated: 2020-01-01T00:00:00Z\n---\nold\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    auto prepared = tools::memory_prepare(folders, "notes", "New", "d", "new", clock);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->previous, read_file(path));

    ASSERT_TRUE(tools::memory_save(locks, root, "notes", "New", "d", "new", clock).ok);
    std::string now = now_stamp();
    EXPECT_EQ(read_file(path), fmt::format("---\ntitle: New\ndescription: d\ncreated: 2020-01-01T00:00:00Z\nupdated: "
                                           "{}\n---\n\nnew\n",
                                           now));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Without front matter there is no created value to keep.
    write(".quelt-agent/memory/plain.md", "hand written\n");
    auto plain = tools::memory_prepare(folders, "plain", "Plain", "", "x", clock);
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->text.find(fmt::format("created: {}\nupdated: {}\n", now, now)), std::string::npos);
}

TEST_F(MemoryFiles, OldMemoryThatIsNotARegularFileNeverBlocks) {
    // A FIFO with no writer, or a link to an endless device, must not hang
    // the preview or fill memory: it reads as no previous text.
    ASSERT_EQ(::mkfifo(m_dir.mkdir(".quelt-agent/memory").append("/fifo.md").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", at(".quelt-agent/memory/zero.md").c_str()), 0);
    auto prepared = tools::memory_prepare(folders, "fifo", "T", "", "c", clock);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->previous, "");
    // A link is never read through at all.
    EXPECT_EQ(tools::memory_prepare(folders, "zero", "T", "", "c", clock).error(),
              ".quelt-agent/memory/zero.md points outside the workspace, so Quelt Agent will not touch it.");
    // Neither is listed, so the index skips them.
    EXPECT_TRUE(tools::memory_list(root).empty());
    auto forgotten = tools::memory_forget(locks, root, "fifo");
    EXPECT_EQ(forgotten.output, ".quelt-agent/memory/fifo.md does not exist.");
}

// The memory folders, the memory files and the index are the program's own:
// a link planted at any of them (a cloned repository can carry one) is
// refused, and nothing it leads to is read, written or removed. A link by
// which the memory file leads out of the workspace is told as such; one
// that stays inside, or sits at the index, as a symbolic link.
TEST_F(MemoryFiles, LinksAreNeverFollowed) {
    TempDir outside;
    const std::string inside = at("inner");
    outside.write("victim.md", "victim text\n");
    outside.write("memory/kept.md", "---\ntitle: Kept\n---\n\nx\n");
    write("inner/victim.md", "victim text\n");
    write("inner/memory/kept.md", "---\ntitle: Kept\n---\n\nx\n");
    constexpr const char* OUTSIDE = "{} points outside the workspace, so Quelt Agent will not touch it.";
    constexpr const char* LINK = "{} is a symbolic link, so Quelt Agent will not touch it.";
    struct Case {
        const char* name;
        const char* link;    // relative to the workspace root
        std::string target;  // where it leads
        const char* text;
        const char* refused;  // the path named by the error
    } cases[] = {
        {"own folder outside", ".quelt-agent", outside.path(), OUTSIDE, ".quelt-agent/memory/notes.md"},
        {"memory folder outside", ".quelt-agent/memory", outside / "memory", OUTSIDE, ".quelt-agent/memory/notes.md"},
        {"memory file outside", ".quelt-agent/memory/notes.md", outside / "victim.md", OUTSIDE,
         ".quelt-agent/memory/notes.md"},
        {"index outside", ".quelt-agent/index.md", outside / "victim.md", LINK, ".quelt-agent/index.md"},
        {"own folder inside", ".quelt-agent", inside, LINK, ".quelt-agent"},
        {"memory folder inside", ".quelt-agent/memory", inside + "/memory", LINK, ".quelt-agent/memory"},
        {"memory file inside", ".quelt-agent/memory/notes.md", inside + "/victim.md", LINK,
         ".quelt-agent/memory/notes.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(at(".quelt-agent"));
        m_dir.mkdir(".quelt-agent/memory");
        std::filesystem::remove_all(at(c.link));
        ASSERT_EQ(::symlink(c.target.c_str(), at(c.link).c_str()), 0);
        const std::string error = fmt::format(fmt::runtime(c.text), c.refused);

        EXPECT_EQ(tools::memory_prepare(folders, "notes", "T", "", "c", clock).error(), error);
        EXPECT_EQ(tools::memory_save(locks, root, "notes", "T", "", "c", clock), tools::ToolOutcome::failure(error));
        EXPECT_EQ(tools::memory_forget(locks, root, "notes"), tools::ToolOutcome::failure(error));
        auto context = tools::memory_load_context(root);
        ASSERT_TRUE(context) << context.error();
        EXPECT_EQ(context->memory_index, "");
        EXPECT_EQ(context->memories, 0u);

        for (const std::string& place : {outside.path(), inside}) {
            EXPECT_EQ(read_file(place + "/victim.md"), "victim text\n");
            EXPECT_TRUE(std::filesystem::exists(place + "/memory/kept.md"));
            std::set<std::string> names;
            for (auto& e : std::filesystem::directory_iterator(place)) names.insert(e.path().filename());
            EXPECT_EQ(names, (std::set<std::string>{"memory", "victim.md"}));
        }
    }
}

TEST_F(MemoryFiles, Forget) {
    ASSERT_TRUE(tools::memory_save(locks, root, "", "Build steps", "", "x", clock).ok);
    std::string index_before = read_file(at(".quelt-agent/index.md"));

    auto missing = tools::memory_forget(locks, root, "nope");
    EXPECT_EQ(missing, tools::ToolOutcome::failure(".quelt-agent/memory/nope.md does not exist."));
    EXPECT_EQ(read_file(at(".quelt-agent/index.md")), index_before);
    EXPECT_EQ(tools::memory_forget(locks, root, "a/b").output,
              "The slug a/b may not contain path separators or ..; pass a plain name like build-steps.");

    auto forgotten = tools::memory_forget(locks, root, " build-steps.md ");
    EXPECT_EQ(forgotten, tools::ToolOutcome::success(
                             "Forgot .quelt-agent/memory/build-steps.md (0 memories left in .quelt-agent/index.md)."));
    EXPECT_EQ(read_file(at(".quelt-agent/index.md")), std::string(HEADER) + "No memories yet.\n");
    EXPECT_NE(::access(at(".quelt-agent/memory/build-steps.md").c_str(), F_OK), 0);
}

TEST_F(MemoryFiles, FolderThatCannotBeMadeGivesTheSystemError) {
    write(".quelt-agent", "a file in the way");
    auto result = tools::memory_save(locks, root, "x", "T", "", "c", clock);
    EXPECT_EQ(result, tools::ToolOutcome::failure(core::os_error(ENOTDIR)));
}

TEST_F(MemoryFiles, ListTakesRegularMarkdownFilesSortedBySlug) {
    std::string dir = m_dir.mkdir(".quelt-agent/memory");
    write(".quelt-agent/memory/b.md", "b");
    write(".quelt-agent/memory/Z.md", "z");
    write(".quelt-agent/memory/notes.txt", "");
    write(".quelt-agent/memory/.md", "");
    write(".quelt-agent/memory/upper.MD", "");
    write(".quelt-agent/memory/x.tar.md", "");
    write(".quelt-agent/memory/\xff.md", "");
    m_dir.mkdir(".quelt-agent/memory/folder.md");
    ASSERT_EQ(::symlink("b.md", (dir + "/link.md").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (dir + "/dangling.md").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir + "/pipe.md").c_str(), 0600), 0);

    std::vector<std::string> slugs;
    for (const auto& e : tools::memory_list(root)) {
        slugs.push_back(e.slug);
        EXPECT_EQ(e.path.substr(0, dir.size() + 1), dir + "/");
    }
    // Links are not memories of ours, even one to a memory beside it.
    EXPECT_EQ(slugs, (std::vector<std::string>{"Z", "b", "x.tar", "\uFFFD"}));
    EXPECT_TRUE(tools::memory_list(at("missing-root")).empty());
}

TEST_F(MemoryFiles, ConcurrentSavesAllReachTheIndex) {
    constexpr int THREADS = 6, EACH = 5;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i)
                if (!tools::memory_save(locks, root, fmt::format("m{}-{}", t, i), "T", "", "c", clock).ok) ++failures;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    std::string index = read_file(at(".quelt-agent/index.md"));
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < EACH; ++i)
            EXPECT_NE(index.find(fmt::format("(memory/m{}-{}.md)", t, i)), std::string::npos);
    // Every memory is there and no temporary file is left behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(at(".quelt-agent/memory"))) ++entries;
    EXPECT_EQ(entries, size_t(THREADS * EACH));
}

TEST_F(MemoryFiles, ProjectContext) {
    auto context = [&] {
        auto c = tools::memory_load_context("  " + root + "\n");
        EXPECT_TRUE(c) << c.error();
        return c ? *c : tools::ProjectContext{};
    };
    auto empty = context();
    EXPECT_EQ(empty.instructions_file, "");
    EXPECT_EQ(empty.instructions, "");
    EXPECT_EQ(empty.memory_index, "");
    EXPECT_EQ(empty.memories, 0u);

    write("AGENT.md", "agent rules");
    EXPECT_EQ(context().instructions_file, "AGENT.md");
    EXPECT_EQ(context().instructions, "agent rules");

    // AGENTS.md wins, but only as a regular file.
    ASSERT_EQ(::mkfifo(at("AGENTS.md").c_str(), 0600), 0);
    EXPECT_EQ(context().instructions_file, "AGENT.md");
    ASSERT_EQ(::unlink(at("AGENTS.md").c_str()), 0);

    write("AGENTS.md", std::string(32768, 'a'));
    EXPECT_EQ(context().instructions, std::string(32768, 'a'));
    write("AGENTS.md", std::string(40000, 'a'));
    auto big = context();
    EXPECT_EQ(big.instructions_file, "AGENTS.md");
    EXPECT_LE(big.instructions.size(), 32768u);
    EXPECT_TRUE(big.instructions.ends_with("\n[... cut, read the file for the rest ...]"));

    ASSERT_TRUE(tools::memory_save(locks, root, "", "One", "", "c", clock).ok);
    write(".quelt-agent/memory/unlisted.txt", "");
    auto with_memory = context();
    EXPECT_EQ(with_memory.memories, 1u);
    EXPECT_EQ(with_memory.memory_index, read_file(at(".quelt-agent/index.md")));

    auto missing = tools::memory_load_context(at("nowhere"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), fmt::format("The workspace folder {} does not exist on this computer.", at("nowhere")));
}

}  // namespace
