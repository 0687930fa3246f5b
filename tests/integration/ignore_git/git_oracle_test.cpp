// The ignore rules against real git: random trees of files and ignore files
// (per-folder .gitignore, info/exclude, the global excludes file), compared
// with `git ls-files -o --exclude-standard` for the walker and with
// `git check-ignore --no-index` for single paths.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "walk/ignore.h"
#include "walk/walk.h"

// Checks the ignore rules against git by building random trees of files and ignore files, then
// asking git for two answers and comparing them with ours. RandomTree builds a tree from a seed
// and records each path, whether it is a folder, and the text of every rule file it wrote.
// GitOracle pins git's config environment and restores it afterwards. Each Trial starts both git
// processes in a batch so they run side by side; compare then waits for them and checks walk::walk
// and walk::IgnoreChecker against their output. HOME must point at the trial's home both when git
// is spawned and when compare runs.
extern char** environ;

namespace {

using testing_support::TempDir;

// A started program whose stdin is `input` and whose stdout goes to a file.
class Process {
public:
    // Stdin comes from scratch.in, which holds `input`; stdout goes to scratch.out, truncated;
    // stderr is discarded. posix_spawnp looks the program up in PATH.
    Process(const std::vector<std::string>& args, const std::string& input, const std::string& scratch) {
        m_out = scratch + ".out";
        std::string in = scratch + ".in";
        std::ofstream(in, std::ios::binary) << input;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // argv needs non-const char* into writable buffers, and `args` is const, so the strings
        // are copied first.
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        // If spawning fails, m_started stays false and finish returns nullopt without waiting.
        m_started = posix_spawnp(&m_pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&fa);
    }
    // Its stdout, or nullopt when it could not run or failed (status above 1).
    std::optional<std::string> finish() {
        if (!m_started) return std::nullopt;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // Exit status 1 is accepted because git check-ignore exits 1 when none of its paths is
        // ignored.
        if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
        return testing_support::read_file(m_out);
    }

private:
    pid_t m_pid = -1;
    bool m_started = false;
    std::string m_out;
};

// Cuts at each NUL and keeps only NUL-terminated pieces: "a\0b\0" gives {"a","b"}, "a\0b" gives
// {"a"}, and "" gives nothing.
std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

class RandomTree {
public:
    // The same seed always rebuilds the same tree, so the seed printed on failure reproduces the
    // case.
    explicit RandomTree(unsigned seed) : m_rng(seed) {}

    // Builds the tree under `root`; returns every path made (relative) with
    // whether it is a folder, and a description of the ignore files.
    void build(const std::string& root, const std::string& home) {
        // The global rules go either to the default path under HOME, which applies because SetUp
        // unsets XDG_CONFIG_HOME, or to a file named by core.excludesFile in ~/.gitconfig.
        make_folder(root, "", 0);
        if (coin(0.5)) write_rules(root + "/.git/info/exclude", "info/exclude");
        if (coin(0.5)) {
            if (coin(0.5)) {
                write_rules(home + "/.config/git/ignore", "global (default)");
            } else {
                write_rules(home + "/global-excludes", "global (core.excludesFile)");
                std::ofstream(home + "/.gitconfig") << "[core]\n\texcludesFile = ~/global-excludes\n";
            }
        }
    }

    // Keys are sorted and include the .gitignore files. Nothing under .git and no global excludes
    // file is recorded.
    std::map<std::string, bool> paths;  // relative path -> is folder
    std::string description;

private:
    bool coin(double p) { return std::uniform_real_distribution<>(0, 1)(m_rng) < p; }
    // n must be above zero; the result lies in 0..n-1.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_rng); }
    template <class T, size_t K>
    const T& pick(const T (&a)[K]) {
        return a[pick(K)];
    }

    std::string name() {
        static const char* names[] = {
            "a",    "b",     "c",   "ab",      "abc",       "x.c",      "y.o",    "z.log", "keep.log", ".h",
            ".env", "build", "out", "doc",     "foo",       "bar",      "sp ace", "tr ",   "#h",       "!b",
            "[x]",  "a*b",   "q?",  "back\\s", "\xe9t\xe9", "\xc3\xa9", "CAPS",   "x.tmp", "frotz",    "deep",
        };
        // The names include spaces, a trailing space, leading '#' and '!', glob characters, a
        // backslash, case and non-ASCII bytes, so both paths and rules exercise escaping.
        return pick(names);
    }

    std::string segment() {
        static const char* parts[] = {
            "*",    "?",    "*.c",   "*.o", "a*",    "**", "[a-c]*", "[!a]*", "[[:alpha:]]*",
            "x?c",  "\\*",  "*.log", "b*",  "[ab]",  "?*", "**",     "*b",    "[^.]*",
            "\\#h", "\\!b", "\\[x]", "fo*", "[c-a]", "a[", "*\\",    "?.o",   "[[:digit:]]",
        };
        // A 45% share of literal names keeps the patterns likely to match real files. The glob
        // parts include unusual forms such as "a[", "[c-a]" and a trailing backslash.
        return coin(0.45) ? name() : pick(parts);
    }

    std::string line() {
        // r below 0.05 gives a comment line, 0.05 to 0.08 a blank line, and anything else a
        // pattern of one to three segments.
        double r = std::uniform_real_distribution<>(0, 1)(m_rng);
        if (r < 0.05) return "# a comment";
        if (r < 0.08) return "";
        std::string s;
        if (coin(0.25)) s += "!";
        if (coin(0.2)) s += "/";
        size_t n = 1 + pick(3);
        for (size_t i = 0; i < n; ++i) {
            if (i) s += "/";
            s += segment();
        }
        if (coin(0.2)) s += "/";
        double t = std::uniform_real_distribution<>(0, 1)(m_rng);
        if (t < 0.08)
            s += "   ";
        else if (t < 0.12)
            s += "\\ ";
        else if (t < 0.17)
            s += "\r";
        else if (t < 0.2)
            s += " \r";
        return s;
    }

    void write_rules(const std::string& file, const std::string& label) {
        std::string text;
        // One to six lines. The text is never empty, since each line adds "\n", and dropping the
        // last "\n" tests a final line with no terminator.
        size_t n = 1 + pick(6);
        for (size_t i = 0; i < n; ++i) text += line() + "\n";
        if (coin(0.2) && !text.empty()) text.pop_back();  // no final line end
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file, std::ios::binary) << text;
        // The accumulated labels and contents are printed with the seed when a trial disagrees.
        description += "--- " + label + "\n" + text + "\n";
    }

    void make_folder(const std::string& root, const std::string& rel, int depth) {
        std::string dir = rel.empty() ? root : root + "/" + rel;
        if (coin(0.55)) write_rules(dir + "/.gitignore", (rel.empty() ? "" : rel + "/") + ".gitignore");
        // A .gitignore exists here only if it was just written, so it is recorded as a plain file
        // exactly then.
        if (std::filesystem::exists(dir + "/.gitignore")) paths[(rel.empty() ? "" : rel + "/") + ".gitignore"] = false;
        // Two to six picks. Repeated names are skipped, so a folder can end up with fewer
        // children.
        size_t n = 2 + pick(5);
        for (size_t i = 0; i < n; ++i) {
            std::string child = (rel.empty() ? "" : rel + "/") + name();
            if (paths.count(child)) continue;
            // Only depths 0 to 2 create subfolders, so folders nest at most three levels below the
            // root. Files hold a single "x".
            if (depth < 3 && coin(0.4)) {
                ::mkdir((root + "/" + child).c_str(), 0755);
                paths[child] = true;
                make_folder(root, child, depth + 1);
            } else {
                std::ofstream(root + "/" + child) << "x";
                paths[child] = false;
            }
        }
    }

    std::mt19937 m_rng;
};

class GitOracle : public ::testing::Test {
protected:
    // Each variable is saved before it is changed so that TearDown can restore it. HOME is saved
    // too, because the test body resets it per trial. GIT_CONFIG_NOSYSTEM keeps the system config
    // out of git's answers.
    void SetUp() override {
        save("HOME");
        save("XDG_CONFIG_HOME");
        save("GIT_CONFIG_NOSYSTEM");
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::unsetenv("XDG_CONFIG_HOME");
        if (!Process({"git", "--version"}, "", m_scratch / "v").finish()) GTEST_SKIP() << "git is not installed";
    }
    void TearDown() override {
        for (auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void save(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        m_saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }

    TempDir m_scratch;
    std::map<std::string, std::optional<std::string>> m_saved;
};

// One random repository with git's two answers on their way.
struct Trial {
    // listed and checked are optional because Process has no default constructor; they are
    // emplaced once the tree exists.
    unsigned seed;
    TempDir home, work;
    std::string root;
    std::unique_ptr<RandomTree> tree;
    std::optional<Process> listed, checked;
};

// What git says against what the walker and the checker say; "" when equal.
std::string compare(Trial& t) {
    std::ostringstream report;
    const std::string& root = t.root;
    // Both processes are always waited on before either result is judged.
    auto listed = t.listed->finish();
    auto checked = t.checked->finish();
    if (!listed || !checked) return "  git failed\n";

    // The walker against git's list of untracked files that are not ignored.
    std::vector<std::string> git_files = split_nul(*listed);
    std::set<std::string> want(git_files.begin(), git_files.end()), got;
    walk::WalkOptions options;
    // The filter keeps the walker out of .git, which git never lists.
    options.filter = [](const walk::WalkEntry& e) { return e.name != ".git"; };
    walk::walk(root, options, [&](const walk::WalkEntry& e) {
        // The root (depth 0) and folders are skipped, because ls-files -o lists only files. Each
        // path is made relative by dropping the root and its slash.
        if (e.depth > 0 && e.type != walk::EntryType::Dir) got.insert(std::string(e.path.substr(root.size() + 1)));
        return walk::WalkStep::Continue;
    });
    for (const auto& p : want)
        if (!got.count(p)) report << "  git lists, walk misses: " << p << "\n";
    for (const auto& p : got)
        if (!want.count(p)) report << "  walk yields, git ignores: " << p << "\n";

    // Single paths, files and folders, against check-ignore.
    std::vector<std::string> fields = split_nul(*checked);
    // With -v -n -z, check-ignore gives four fields per input path: source, line number, pattern
    // and path. Paths that match nothing get empty fields, so the count must equal the number of
    // paths sent.
    if (fields.size() % 4 != 0 || fields.size() / 4 != t.tree->paths.size()) return "  odd check-ignore output\n";
    walk::IgnoreChecker checker(root, walk::GlobalExcludes::Read);
    for (size_t i = 0; i + 3 < fields.size(); i += 4) {
        const std::string& pattern = fields[i + 2];
        const std::string& path = fields[i + 3];
        // A matching negated pattern is reported with its '!' and means the path is kept; an empty
        // pattern means no rule matched.
        bool git_ignored = !pattern.empty() && pattern[0] != '!';
        bool ours = checker.check(path, t.tree->paths[path]) == walk::IgnoreMatch::Ignore;
        if (git_ignored != ours)
            report << "  check " << path << ": git " << (git_ignored ? "ignores" : "keeps") << " (" << fields[i] << ":"
                   << fields[i + 1] << ":" << pattern << "), ours " << (ours ? "ignores" : "keeps") << "\n";
    }
    return report.str();
}

TEST_F(GitOracle, RandomTreesAgreeWithGit) {
    // QUELT_ORACLE_TRIALS runs a longer campaign by hand.
    const char* more = std::getenv("QUELT_ORACLE_TRIALS");
    // 40 trials by default, in batches of 20. No new batch starts once three trials have
    // disagreed. A non-numeric value makes atoi return 0, so no trials run.
    const unsigned TRIALS = more ? static_cast<unsigned>(std::atoi(more)) : 40, BATCH = 20;
    int disagreements = 0;
    for (unsigned first = 1; first <= TRIALS && disagreements < 3; first += BATCH) {
        std::vector<std::unique_ptr<Trial>> batch;
        for (unsigned seed = first; seed < first + BATCH && seed <= TRIALS; ++seed) {
            auto t = std::make_unique<Trial>();
            t->seed = seed;
            ::setenv("HOME", t->home.path().c_str(), 1);  // the children copy it when they start
            t->root = t->work / "repo";
            // The least git takes for a repository, made by hand: git init is slow.
            t->work.write("repo/.git/HEAD", "ref: refs/heads/main\n");
            t->work.mkdir("repo/.git/objects");
            t->work.mkdir("repo/.git/refs/heads");
            t->tree = std::make_unique<RandomTree>(seed);
            t->tree->build(t->root, t->home.path());
            std::string input;
            // The paths are sent to --stdin -z in map order, each ending in NUL.
            for (const auto& [p, is_dir] : t->tree->paths) input += p + '\0';
            t->listed.emplace(
                std::vector<std::string>{"git", "-C", t->root, "ls-files", "-z", "-o", "--exclude-standard"}, "",
                t->work / "ls");
            t->checked.emplace(std::vector<std::string>{"git", "-C", t->root, "check-ignore", "--no-index", "--stdin",
                                                        "-z", "-v", "-n"},
                               input, t->work / "check");
            batch.push_back(std::move(t));
        }
        for (auto& t : batch) {
            ::setenv("HOME", t->home.path().c_str(), 1);
            std::string report = compare(*t);
            if (!report.empty()) {
                ++disagreements;
                ADD_FAILURE() << "seed " << t->seed << "\n" << t->tree->description << report;
            }
        }
    }
}

}  // namespace
