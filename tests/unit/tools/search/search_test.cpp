// The glob and grep tools: texts, limits, markers, and what they never read.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/clock.h"
#include "core/fd.h"
#include "core/text.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tools/search.h"
#include "walk/walk.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
using tools::ToolOutcome;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class SearchTools : public ::testing::Test {
protected:
    SearchTools() {
        // No global excludes file of the machine's user may change results.
        if (const char* h = std::getenv("HOME")) m_home = h;
        ::setenv("HOME", m_fake_home.path().c_str(), 1);
    }
    ~SearchTools() override {
        if (m_home) ::setenv("HOME", m_home->c_str(), 1);
    }
    ToolOutcome glob(const std::string& pattern, const std::string& sub = "") {
        return tools::glob_tool(ws.path(), sub.empty() ? ws.path() : ws / sub, pattern);
    }
    ToolOutcome grep(const std::string& pattern, const std::string& filter = "", bool ignore_case = false,
                     const std::string& sub = "") {
        return tools::grep_tool(ws.path(), sub.empty() ? ws.path() : ws / sub, pattern, filter, ignore_case);
    }

    TempDir m_fake_home;
    std::optional<std::string> m_home;
    TempDir ws;
};

TEST_F(SearchTools, GlobPatternsFromTheRoot) {
    ws.write("main.rs", "");
    ws.write("lib.rs", "");
    ws.write("src/a.rs", "");
    ws.write("src/deep/b.rs", "");
    ws.write("src/notes.txt", "");
    struct Row {
        const char* pattern;
        const char* want;
    };
    const Row rows[] = {
        {"*.rs", "lib.rs\nmain.rs"},        {"**/*.rs", "lib.rs\nmain.rs\nsrc/a.rs\nsrc/deep/b.rs"},
        {"src/*.rs", "src/a.rs"},           {"./src/*.rs", "src/a.rs"},
        {" src/**/b.rs ", "src/deep/b.rs"}, {"*.py", "No files match."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pattern);
        EXPECT_EQ(glob(r.pattern), ToolOutcome::success(r.want));
    }
    // Relative to the search path, shown relative to the root.
    EXPECT_EQ(glob("*.rs", "src"), ToolOutcome::success("src/a.rs"));
    EXPECT_EQ(glob("*.rs", "missing"), ToolOutcome::success("No files match."));
    auto bad = glob("src/[a");
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.output.starts_with("Bad glob pattern: ")) << bad.output;
}

TEST_F(SearchTools, GlobHonoursIgnoreFilesOutsideARepository) {
    ws.write(".env", "");
    ws.write(".gitignore", "*.log\nout/\n");
    ws.write("app.log", "");
    ws.write("out/x.txt", "");
    ws.write("node_modules/m/index.js", "");
    ws.write("keep.txt", "");
    ASSERT_EQ(::symlink((ws / "keep.txt").c_str(), (ws / "link.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo((ws / "pipe.txt").c_str(), 0644), 0);
    EXPECT_EQ(glob("**/*"), ToolOutcome::success(".env\n.gitignore\nkeep.txt"));
    // The same inside a repository, whose .git folder is never entered.
    ws.write(".git/HEAD", "");
    EXPECT_EQ(glob("**/*"), ToolOutcome::success(".env\n.gitignore\nkeep.txt"));
}

TEST_F(SearchTools, GlobShowsTheFirst500FilesTheWalkMetSorted) {
    for (int i = 0; i < 700; ++i) ws.write("f/" + std::to_string(i) + ".c", "");
    auto r = glob("**/*.c");
    ASSERT_TRUE(r.ok);
    auto lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), 501u);
    EXPECT_EQ(lines.back(), "[200 more not shown; narrow the pattern]");
    lines.pop_back();
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
    // Exactly the first 500 in listing order, whatever that order is.
    std::vector<std::string> walked;
    walk::WalkOptions options;
    walk::walk(ws / "f", options, [&](const walk::WalkEntry& e) {
        if (e.depth == 1 && walked.size() < 500) walked.push_back("f/" + std::string(e.name));
        return walk::WalkStep::Continue;
    });
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(lines, walked);
}

TEST_F(SearchTools, GrepLineFormatCaseAndFilters) {
    std::string main_rs;
    for (int i = 1; i <= 11; ++i) main_rs += "line\n";
    main_rs += "    warn!(\"disk\");   \t\n";
    ws.write("src/main.rs", main_rs);
    ws.write("a.py", "WARN here\n");
    ws.write("src/b.py", "warn there\n");
    ws.write("src/deep/c.py", "warn deep\n");

    EXPECT_EQ(grep("warn!", ""), ToolOutcome::success("src/main.rs:12:     warn!(\"disk\");"));
    auto ci = grep("warn", "*.py", true);
    ASSERT_TRUE(ci.ok);
    auto got = lines_of(ci.output);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got,
              (std::vector<std::string>{"a.py:1: WARN here", "src/b.py:1: warn there", "src/deep/c.py:1: warn deep"}));
    EXPECT_EQ(grep("WARN", "*.py", false), ToolOutcome::success("a.py:1: WARN here"));
    EXPECT_EQ(grep("warn", "src/*.py"), ToolOutcome::success("src/b.py:1: warn there"));
    EXPECT_EQ(grep("warn", "*.py", false, "src/deep"), ToolOutcome::success("src/deep/c.py:1: warn deep"));
    EXPECT_EQ(grep("nothing-like-this"), ToolOutcome::success("No matches."));
    EXPECT_EQ(grep("warn", "", false, "missing"), ToolOutcome::success("No matches."));
    // A single file is searched on its own.
    EXPECT_EQ(grep("there", "", false, "src/b.py"), ToolOutcome::success("src/b.py:1: warn there"));

    auto bad = grep("a(b");
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.output.starts_with("Bad regular expression: ")) << bad.output;
    auto bad_filter = grep("a", "{x");
    EXPECT_FALSE(bad_filter.ok);
    EXPECT_TRUE(bad_filter.output.starts_with("Bad glob pattern: ")) << bad_filter.output;
    // Above the 4 MiB program limit.
    auto huge = grep("\\pL{1000}");
    EXPECT_FALSE(huge.ok);
    EXPECT_TRUE(huge.output.starts_with("Bad regular expression: ")) << huge.output;
    EXPECT_TRUE(grep("\\pL{100}").ok);
}

TEST_F(SearchTools, GrepStopsAt300Lines) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "match " + std::to_string(i) + "\n";
    ws.write("many.txt", text);
    ws.write("more.txt", "match again\n");
    auto r = grep("match");
    ASSERT_TRUE(r.ok);
    auto lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), 301u);
    EXPECT_EQ(lines.back(), "[stopped at 300 matches; narrow the search]");
}

TEST_F(SearchTools, GrepCutsLongLinesByCharacters) {
    std::string line;
    for (int i = 0; i < 1000; ++i) line += "\xc3\xa9";  // é
    ws.write("long.txt", "x" + line + "\n");
    auto r = grep("x");
    ASSERT_TRUE(r.ok);
    std::string shown = r.output.substr(std::string("long.txt:1: ").size());
    EXPECT_EQ(shown, "x" + line.substr(0, 299 * 2));
}

TEST_F(SearchTools, GrepSkipsLargeBinaryAndSpecialFiles) {
    ws.write("big.log", std::string(3 * 1024 * 1024, 'a') + "\nneedle\n");
    std::string binary = "needle\n" + std::string(100, 'x');
    binary[50] = '\0';
    ws.write("bin.dat", binary);
    std::string late = "needle\n" + std::string(8000, 'x') + std::string(1, '\0');
    ws.write("late.txt", late);  // the zero is past the first 8000 bytes
    ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0644), 0);
    EXPECT_EQ(grep("needle"), ToolOutcome::success("late.txt:1: needle"));
    // Named directly, a FIFO or a device is neither waited on nor read.
    EXPECT_EQ(grep("needle", "", false, "pipe"), ToolOutcome::success("No matches."));
    EXPECT_EQ(tools::grep_tool(ws.path(), "/dev/zero", "x", "", false), ToolOutcome::success("No matches."));
    EXPECT_EQ(tools::grep_tool(ws.path(), "/dev/urandom", "x", "", false), ToolOutcome::success("No matches."));
}

TEST_F(SearchTools, GrepReadsLinesLikeReadFile) {
    ws.write("crlf.txt", "first\r\nwarn\r\nlast\r");
    ws.write("bad.txt", "caf\xe9 au lait\n");
    EXPECT_EQ(grep("warn$"), ToolOutcome::success("crlf.txt:2: warn"));
    EXPECT_EQ(grep("^warn$"), ToolOutcome::success("crlf.txt:2: warn"));
    EXPECT_EQ(grep("last\\r$"), ToolOutcome::success("crlf.txt:3: last"));  // shown trimmed
    EXPECT_EQ(grep("caf\xef\xbf\xbd au"), ToolOutcome::success("bad.txt:1: caf\xef\xbf\xbd au lait"));
    EXPECT_EQ(grep("\\Awarn\\z"), ToolOutcome::success("crlf.txt:2: warn"));
    EXPECT_EQ(grep("first\\swarn"), ToolOutcome::success("No matches."));  // never across lines
    EXPECT_EQ(grep("(?s)first.warn"), ToolOutcome::success("No matches."));
}

// The block search must find exactly the lines a plain line-by-line search
// finds, with the right numbers, whatever the pattern does at line ends.
TEST_F(SearchTools, GrepAgreesWithALineByLineSearch) {
    std::mt19937 rng(7);
    const char* words[] = {"alpha", "beta", "gamma", "a", "b", " ", "\t", "x1", "Ünï", "end"};
    std::string text;
    std::vector<std::string> lines;
    for (int i = 0; i < 60000; ++i) {
        std::string line;
        int n = static_cast<int>(rng() % 6);
        for (int j = 0; j < n; ++j) line += words[rng() % 10];
        if (rng() % 500 == 0) line += "needle";
        lines.push_back(line);
        text += line + (rng() % 7 == 0 ? "\r\n" : "\n");
    }
    ws.write("big.txt", text);
    const char* patterns[] = {"needle", "^needle", "needle$", "^$", "a\\sb", "(?s)a.b", "(?-m)^end$", "\\Abeta",
                              "gamma\\z", "ünï", "\\bx1\\b",
                              // Runs every matching line must hold, and items that break them.
                              "alphabeta", "alphaa?beta", "alpha+beta", "gammaa*", "x1|end", "[ab]lphax1", "(alpha)+x1",
                              "alpha.{2}ta", "a{2}lpha", "alphab{0,1}beta", "[[:alpha:]]x1end", "a]?x1", "x1\\s*end",
                              "ÜnïUnï|needle", "end\\.?x1", "(?i)ALPHAX1"};
    for (const char* p : patterns) {
        for (bool ci : {false, true}) {
            SCOPED_TRACE(std::string(p) + (ci ? " (ignore case)" : ""));
            RE2::Options opts;
            opts.set_case_sensitive(!ci);
            RE2 re(p, opts);
            std::string want;
            size_t count = 0;
            bool cut = false;
            for (size_t i = 0; i < lines.size() && !cut; ++i) {
                if (!RE2::PartialMatch(lines[i], re)) continue;
                if (count == 300) {
                    cut = true;
                    break;
                }
                if (count++) want += "\n";
                want += "big.txt:" + std::to_string(i + 1) + ": " + std::string(core::trim_end(lines[i]));
            }
            if (count == 0) want = "No matches.";
            if (cut) want += "\n[stopped at 300 matches; narrow the search]";
            EXPECT_EQ(grep(p, "", ci).output, want);
        }
    }
}

// The files below `top` in the order the one-thread walk meets them, as the
// search tools walk (ignore files honoured, .git and node_modules left out).
std::vector<std::string> walked_files(const std::string& top) {
    std::vector<std::string> files;
    walk::WalkOptions options;
    options.filter = walk::walk_keeps_entry;
    walk::walk(top, options, [&](const walk::WalkEntry& e) {
        if (e.type == walk::EntryType::File) files.emplace_back(e.path.substr(top.size() + 1));
        return walk::WalkStep::Continue;
    });
    return files;
}

// grep searches files on several threads; what it shows must still be the
// first 300 lines in walk order, cut exactly where a one-thread search cuts,
// with matches spread over many files in many folders.
TEST_F(SearchTools, GrepOnManyFilesShowsLinesInWalkOrder) {
    std::map<std::string, std::string> contents = {{".gitignore", "*.skip\n"}};
    ws.write(".gitignore", contents[".gitignore"]);
    ws.write("node_modules/n.c", "needle exact over\n");
    int n = 0, exact = 0, over = 0;
    for (int d = 0; d < 30; ++d) {
        for (int f = 0; f < 20; ++f, ++n) {
            const bool ignored = n % 37 == 5;
            std::string rel =
                "d" + std::to_string(d) + "/" + (d % 3 ? "" : "sub/") + std::to_string(f) + (ignored ? ".skip" : ".c");
            std::string text;
            for (int l = 0; l < n % 4; ++l)
                text += "filler\nneedle " + std::to_string(n) + "." + std::to_string(l) + "\n";
            // Exactly 300 files that are searched hold "exact", and 301 "over".
            if (ignored || exact < 300) text += "exact\n", exact += !ignored;
            if (ignored || ((n % 2 || n >= 400) && over < 301)) text += "over\n", over += !ignored;
            if (n % 50 == 0) text += "rare\n";
            contents[rel] = text;
            ws.write(rel, text);
        }
    }
    const auto order = walked_files(ws.path());
    // The one-thread reference: every line of every file in walk order.
    auto reference = [&](const std::string& pattern) {
        RE2 re(pattern);
        std::vector<std::string> lines;
        for (const auto& rel : order) {
            std::istringstream in(contents.at(rel));
            int no = 0;
            for (std::string line; std::getline(in, line);) {
                ++no;
                if (RE2::PartialMatch(line, re)) lines.push_back(rel + ":" + std::to_string(no) + ": " + line);
            }
        }
        std::string text;
        for (size_t i = 0; i < lines.size() && i < 300; ++i) text += (i ? "\n" : "") + lines[i];
        if (lines.size() > 300) text += "\n[stopped at 300 matches; narrow the search]";
        return lines.empty() ? std::string("No matches.") : text;
    };
    struct Row {
        const char* pattern;
        size_t output_lines;  // with the marker
    };
    const Row rows[] = {{"needle", 301}, {"rare", 12}, {"^exact$", 300}, {"^over$", 301}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pattern);
        std::string want = reference(r.pattern);
        EXPECT_EQ(lines_of(want).size(), r.output_lines);
        for (int run = 0; run < 5; ++run) ASSERT_EQ(grep(r.pattern).output, want);
    }
}

// Once the first 300 lines in walk order and one more are known, grep stops:
// files further on are never opened (beyond the few already in flight).
TEST_F(SearchTools, GrepStopsOpeningFilesOnceTheCutIsKnown) {
    for (int d = 0; d < 60; ++d)
        for (int f = 0; f < 100; ++f) ws.write("d" + std::to_string(d) + "/" + std::to_string(f), "needle\n");
    core::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    for (int d = 0; d < 60; ++d)
        ASSERT_GE(::inotify_add_watch(watch.get(), (ws / ("d" + std::to_string(d))).c_str(), IN_OPEN), 0);

    auto r = grep("needle");
    ASSERT_EQ(lines_of(r.output).size(), 301u);
    EXPECT_EQ(lines_of(r.output).back(), "[stopped at 300 matches; narrow the search]");

    size_t opened = 0;
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t got; (got = ::read(watch.get(), buf, sizeof buf)) > 0;) {
        for (ssize_t off = 0; off < got;) {
            auto* e = reinterpret_cast<inotify_event*>(buf + off);
            opened += e->mask & IN_ISDIR ? 0 : 1;
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    // 301 files decide the cut. Beyond them, a thread may be halfway through
    // a batch of 32 files when the 300 lines are found, and a batch started
    // after that opens files only until its first match (one here); at most
    // 64 batches a thread are in flight.
    EXPECT_GE(opened, 301u);
    EXPECT_LE(opened, 301u + (32 + 64 + 4) * std::max(2u, std::thread::hardware_concurrency()));
}

// A batch whose worker is held off past the stall limit is searched by the
// walk too; whichever search ends first gives the lines, and the other's
// must neither add nor drop one, also where the 300 lines end.
TEST_F(SearchTools, GrepRescuesABatchItsWorkerHolds) {
    // Four batches of files; two files in three hold four lines each.
    for (int i = 0; i < 120; ++i)
        ws.write("d" + std::to_string(i % 4) + "/f" + std::to_string(i),
                 i % 3 ? "needle\nneedle\nneedle\nneedle\n" : "hay\n");
    std::vector<std::string> lines;
    for (const auto& rel : walked_files(ws.path()))
        if (std::stoi(rel.substr(rel.find('f') + 1)) % 3)
            for (int no = 1; no <= 4; ++no) lines.push_back(rel + ":" + std::to_string(no) + ": needle");
    ASSERT_GT(lines.size(), 300u);
    lines.resize(300);
    const std::string want = fmt::format("{}\n[stopped at 300 matches; narrow the search]", fmt::join(lines, "\n"));
    using Step = tools::GrepRun::Step;
    for (bool worker_first : {false, true}) {
        SCOPED_TRACE(worker_first ? "the worker's search ends first" : "the walk's search ends first");
        core::ManualClock clock;
        std::mutex mutex;
        std::condition_variable changed;
        bool worker_holds = false, released = false, worker_done = false, rescued = false;
        auto wait = [&](std::unique_lock<std::mutex>& lock, const std::function<bool()>& cond) {
            return changed.wait_for(lock, testing_support::kWaitLimit, cond);
        };
        auto release = [&] {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        };
        tools::GrepRun how;
        how.threads = 1;
        how.clock = &clock;
        // The walk waits until the one worker holds the first batch, which
        // it keeps until the walk's search of it has ended (or begun).
        how.hook = [&](Step step, uint64_t batch, bool rescue) {
            if (batch != 0) return;
            std::unique_lock lock(mutex);
            if (step == Step::Handed) {
                EXPECT_TRUE(wait(lock, [&] { return worker_holds; }));
            } else if (step == Step::Searching && !rescue) {
                worker_holds = true;
                changed.notify_all();
                EXPECT_TRUE(wait(lock, [&] { return released; }));
            } else if (step == Step::Searched && !rescue) {
                worker_done = true;
                changed.notify_all();
            } else if (rescue) {
                rescued = true;
                if (step == Step::Searching && worker_first) {
                    released = true;
                    changed.notify_all();
                    EXPECT_TRUE(wait(lock, [&] { return worker_done; }));
                }
                if (step == Step::Searched) {
                    released = true;
                    changed.notify_all();
                }
            }
        };
        const auto start = clock.now();
        testing_support::Background<ToolOutcome> run(
            [&] { return tools::grep_tool(ws.path(), ws.path(), "needle", "", false, how); },
            [&] {
                release();
                clock.advance(1h);
            });
        // Stalled for just under the limit, the batch is still the worker's.
        ASSERT_TRUE(clock.await_deadline(start + 10ms));
        clock.advance(9ms);
        ASSERT_TRUE(clock.await_deadline(start + 10ms));
        {
            std::lock_guard lock(mutex);
            EXPECT_FALSE(rescued);
        }
        clock.advance(1ms);
        auto result = run.get();
        EXPECT_TRUE(rescued);
        EXPECT_EQ(result, ToolOutcome::success(want));
    }
}

}  // namespace
