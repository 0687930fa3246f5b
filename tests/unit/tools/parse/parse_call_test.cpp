// tools_parse_call: names, argument readers, clamps, checks, views and
// requests of the thirteen tools.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/long_chain.h"
#include "support/temp_dir.h"
#include "tools/parse.h"
#include "tools/test_command.h"
#include "workspace/args.h"

namespace {

using core::OrderedJson;
using testing_support::TempDir;
using tools::ParsedCall;

// Every call comes from chat "chat-1" with id "call-1" and sets no folder of its own, so paths
// resolve against the canonical root.
class ParseCall : public ::testing::Test {
protected:
    ParseCall() {
        root = std::filesystem::canonical(dir.path()).string();
        folders.root = root;
    }

    // The tool name is passed through unchanged so that name matching can be tested.
    core::Expected<ParsedCall> parse(const std::string& tool, const OrderedJson& args) {
        tools::ToolCall call;
        call.id = "call-1";
        call.tool = tool;
        call.chat = "chat-1";
        call.args = args;
        return tools::tools_parse_call(call, folders);
    }
    core::Expected<ParsedCall> parse(const std::string& tool, const char* args_json) {
        return parse(tool, OrderedJson::parse(args_json));
    }
    std::string error(const std::string& tool, const char* args_json) {
        auto r = parse(tool, args_json);
        EXPECT_FALSE(r) << "parsed unexpectedly";
        return r ? std::string() : r.error();
    }
    // Also checks which request alternative came back, and returns T{} on any mismatch so the
    // following expectations still run.
    template <class T>
    T request(const std::string& tool, const char* args_json) {
        auto r = parse(tool, args_json);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        if (!r) return T{};
        EXPECT_TRUE(std::holds_alternative<T>(r->request));
        return std::holds_alternative<T>(r->request) ? std::get<T>(r->request) : T{};
    }
    tools::ToolCallView view(const std::string& tool, const char* args_json) {
        auto r = parse(tool, args_json);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? r->view : tools::ToolCallView{};
    }

    TempDir dir;
    std::string root;
    workspace::WorkspaceFolders folders;
};

// Tool names must match exactly. Case, surrounding spaces or an unknown name give the same error,
// which quotes the name.
TEST_F(ParseCall, ToolNamesMatchExactly) {
    for (const char* name : {"Shell", " shell", "shell ", "", "bash", "READ_FILE"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error(name, "{}"), "This version of Quelt Agent does not know the tool " + std::string(name) +
                                         ". Ask the user to update Quelt Agent.");
    }
    // The wsl tool is refused on this platform with a pointer to the shell tool. The message names
    // linux, so this expectation holds only on Linux.
    EXPECT_EQ(error("wsl", R"({"command": "ls"})"),
              "WSL exists only on Windows; this computer runs linux. Use the shell tool.");
}

// Arguments that are not an object are read as if empty. read_file then reads the root, from the
// default offset 1 with limit 0, and the card summarises the path as ".".
TEST_F(ParseCall, StartingViewAndArgsThatAreNotObjects) {
    for (const char* args : {"null", "[\"a\", 1]", "\"path\""}) {
        SCOPED_TRACE(args);
        auto r = parse("read_file", args);
        ASSERT_TRUE(r);
        EXPECT_EQ(std::get<tools::ReadFile>(r->request), (tools::ReadFile{root, 1, 0}));
        tools::ToolCallView expected;
        expected.call_id = "call-1";
        expected.chat = "chat-1";
        expected.tool = "read_file";
        expected.summary = ".";
        expected.cwd = ".";
        EXPECT_EQ(r->view, expected);
    }
}

TEST_F(ParseCall, ArgumentReaders) {
    struct U64Case {
        const char* json;
        std::optional<uint64_t> expected;
    };
    // A count is a non-negative JSON integer or a string of digits with at most one leading "+".
    // There is no whitespace and no fraction, even 5.0, and a value beyond UINT64_MAX gives
    // nothing.
    const U64Case u64_cases[] = {
        {"5", 5},
        {"0", 0},
        {R"("90")", 90},
        {R"("+7")", 7},
        {R"(" 7")", {}},
        {R"("7 ")", {}},
        {R"("+")", {}},
        {R"("-1")", {}},
        {R"("")", {}},
        {"-5", {}},
        {"2.5", {}},
        {"5.0", {}},
        {"true", {}},
        {"null", {}},
        {R"("18446744073709551615")", UINT64_MAX},
        {R"("18446744073709551616")", {}},
        {R"("++1")", {}},
    };
    for (const auto& c : u64_cases) {
        SCOPED_TRACE(c.json);
        OrderedJson args = {{"n", OrderedJson::parse(c.json)}};
        EXPECT_EQ(workspace::arg_u64(args, "n"), c.expected);
    }

    struct F64Case {
        const char* json;
        std::optional<double> expected;
    };
    // Unlike counts, number strings may carry surrounding spaces and a leading ".". NaN, inf,
    // overflow such as 1e400 and trailing units give nothing.
    const F64Case f64_cases[] = {
        {"3", 3.0},          {"-2.5", -2.5},    {R"("12.5")", 12.5}, {R"(" 1e2 ")", 100.0}, {R"("+2")", 2.0},
        {R"("-0.5")", -0.5}, {R"(".5")", 0.5},  {R"("NaN")", {}},    {R"("inf")", {}},      {R"("1e400")", {}},
        {R"("+-2")", {}},    {R"("12px")", {}}, {R"("")", {}},       {"true", {}},          {"[1]", {}},
    };
    for (const auto& c : f64_cases) {
        SCOPED_TRACE(c.json);
        OrderedJson args = {{"x", OrderedJson::parse(c.json)}};
        EXPECT_EQ(workspace::arg_f64(args, "x"), c.expected);
    }

    // A non-string gives "" rather than nothing, a bool is true only for the literal true, and a
    // list keeps just its string items.
    OrderedJson args = OrderedJson::parse(R"({"s": 5, "b": 1, "t": true, "l": ["ps", 3, "-a"], "n": "x"})");
    EXPECT_EQ(workspace::arg_string(args, "s"), "");
    EXPECT_EQ(workspace::arg_string(args, "n"), "x");
    EXPECT_FALSE(workspace::arg_bool(args, "b"));
    EXPECT_TRUE(workspace::arg_bool(args, "t"));
    EXPECT_EQ(workspace::arg_string_list(args, "l"), (std::vector<std::string>{"ps", "-a"}));
    EXPECT_EQ(workspace::arg_string_list(args, "n"), std::nullopt);
    EXPECT_EQ(workspace::arg_string_list(args, "missing"), std::nullopt);
}

TEST_F(ParseCall, CommandTimeouts) {
    struct Case {
        const char* timeout;
        uint64_t expected;
    };
    // Command timeouts are clamped to 1..1800. Negative, fractional or null values fall back to
    // 120.
    const Case cases[] = {{"0", 1},     {"5000", 1800}, {R"("90")", 90}, {"-5", 120},
                          {"2.5", 120}, {"null", 120},  {"1800", 1800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        std::string args = std::string(R"({"command": "ls", "timeout": )") + c.timeout + "}";
        EXPECT_EQ(request<tools::Exec>("shell", args.c_str()).timeout, c.expected);
    }
}

// Only "sh" (with -c) and "bash" (with -lc) are taken as given, matched with case. Any other
// choice, including "Bash", runs $SHELL with -lc, and an empty $SHELL gives /bin/sh. SHELL is
// process-wide, so it is saved here and restored below.
TEST_F(ParseCall, ShellProgramsAndView) {
    dir.mkdir("src");
    const char* old_shell = std::getenv("SHELL");
    std::string saved = old_shell ? old_shell : "";
    setenv("SHELL", "/usr/bin/fish", 1);
    struct Case {
        const char* shell;
        std::string program;
        std::string flag;
    };
    const Case cases[] = {{"\"sh\"", "sh", "-c"},
                          {"\"bash\"", "bash", "-lc"},
                          {"\"zsh\"", "/usr/bin/fish", "-lc"},
                          {"\"Bash\"", "/usr/bin/fish", "-lc"},
                          {"null", "/usr/bin/fish", "-lc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell);
        std::string args =
            std::string(R"({"command": "make build\nmake test", "cwd": "src", "shell": )") + c.shell + "}";
        auto exec = request<tools::Exec>("shell", args.c_str());
        // The folder is resolved under the root, and the default timeout is 120.
        EXPECT_EQ(exec, (tools::Exec{c.program, {c.flag, "make build\nmake test"}, root + "/src", 120}));
    }
    setenv("SHELL", "", 1);
    EXPECT_EQ(request<tools::Exec>("shell", R"({"command": "ls"})").program, "/bin/sh");
    // Restore or remove SHELL so that later tests see the original environment.
    if (old_shell)
        setenv("SHELL", saved.c_str(), 1);
    else
        unsetenv("SHELL");

    auto v = view("shell", R"({"command": "make build\nmake test", "cwd": "src"})");
    // A multi-line command is summarised by its first line plus " …", while the detail keeps the
    // whole text.
    EXPECT_EQ(v.summary, "make build \u2026");
    EXPECT_EQ(v.detail, "make build\nmake test");
    EXPECT_EQ(v.lang, "bash");
    EXPECT_EQ(v.cwd, "src");
    EXPECT_EQ(v.kind, tools::ToolKind::Exec);
    EXPECT_FALSE(v.outside);

    // A command of only whitespace counts as empty. A missing folder is named by its absolute
    // path.
    EXPECT_EQ(error("shell", R"({"command": "  \n "})"), "command is empty.");
    EXPECT_EQ(error("shell", R"({"command": "ls", "cwd": "nope"})"), "The folder " + root + "/nope does not exist.");
}

// A view is outside when a shell word names an absolute path beyond the root, the folder is "/" or
// "..", a docker -v mounts a host path, ".." steps out of the root, or a write goes to /tmp.
TEST_F(ParseCall, OutsideDetection) {
    dir.write("notes.txt", "x");
    struct Case {
        const char* tool;
        const char* args;
        bool outside;
    };
    const Case cases[] = {
        {"shell", R"({"command": "cat notes.txt ./src/x"})", false},
        {"shell", R"({"command": "cat /etc/hostname"})", true},
        {"shell", R"({"command": "ls", "cwd": "/"})", true},
        {"shell", R"({"command": "ls", "cwd": ".."})", true},
        {"docker", R"({"args": ["run", "-v", "/etc:/x", "img"]})", true},
        {"docker", R"({"args": ["ps"]})", false},
        {"read_file", R"({"path": "src/../../x"})", true},
        {"read_file", R"({"path": "notes.txt"})", false},
        {"list_dir", R"({"path": "/etc"})", true},
        {"grep", R"({"path": "/", "pattern": "x"})", true},
        {"write_file", R"({"path": "/tmp/quelt-elsewhere/x.txt"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args);
        EXPECT_EQ(view(c.tool, c.args).outside, c.outside);
    }
    // The same read is inside once /etc is one of the chat's folders.
    folders.extras = {"/etc"};
    EXPECT_FALSE(view("shell", R"({"command": "cat /etc/hostname"})").outside);
    // A path inside an extra folder is no longer outside, yet its summary stays absolute because
    // it is not under the root.
    EXPECT_EQ(view("read_file", R"({"path": "/etc/hostname"})").summary, "/etc/hostname");
}

// A path that only looks inside: one short link in the workspace to a folder
// whose real path passes PATH_MAX (planted in a shared folder), or a link
// that cannot be followed at all. Every tool that reads must take it as
// outside, and the read tools say why when it cannot be followed.
TEST_F(ParseCall, PathsThatCannotBeFollowedByRealpathAreOutside) {
    // A separate temporary folder, so the chain's real path lies outside the root.
    TempDir elsewhere;
    testing_support::LongChain chain(std::filesystem::canonical(elsewhere.path()).string());
    // "l" is a short link in the workspace whose target is the chain's short end.
    ASSERT_EQ(::symlink(chain.short_end.c_str(), (root + "/l").c_str()), 0);
    // A link to itself, so resolving it can never finish.
    ASSERT_EQ(::symlink((root + "/loop").c_str(), (root + "/loop").c_str()), 0);
    struct Case {
        const char* tool;
        const char* args;
        bool says_why;
    };
    // Only read_file, list_dir and grep on the self-link explain why they cannot follow it. Shell
    // commands and the long chain never do.
    const Case cases[] = {
        {"read_file", R"({"path": "l/f.txt"})", false},      {"list_dir", R"({"path": "l"})", false},
        {"glob", R"({"path": "l", "pattern": "*"})", false}, {"grep", R"({"path": "l", "pattern": "deep"})", false},
        {"shell", R"({"command": "cat l/f.txt"})", false},   {"read_file", R"({"path": "loop/x"})", true},
        {"list_dir", R"({"path": "loop"})", true},           {"grep", R"({"path": "loop", "pattern": "x"})", true},
        {"shell", R"({"command": "cat loop/x"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args);
        auto v = view(c.tool, c.args);
        EXPECT_TRUE(v.outside);
        EXPECT_EQ(v.detail.starts_with("Cannot follow"), c.says_why) << v.detail;
        if (c.says_why) {
            // The explanation names the absolute link path and ends by saying it counts as
            // outside.
            EXPECT_TRUE(v.detail.starts_with("Cannot follow " + root + "/loop: ")) << v.detail;
            EXPECT_TRUE(v.detail.ends_with("; it counts as outside the workspace.")) << v.detail;
        }
    }
    // A file page reached through the long link is outside too.
    OrderedJson open = {{"action", "open"}, {"url", "file://" + root + "/l/f.txt"}};
    auto opened = parse("browser", open);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->view.outside);
    // The file tool reads the path it was given: the real one, outside.
    EXPECT_EQ(request<tools::ReadFile>("read_file", R"({"path": "l/f.txt"})").path, chain.real_end + "/f.txt");
}

TEST_F(ParseCall, Docker) {
    // Non-string items in args are dropped, the timeout is taken as given and the folder defaults
    // to the root.
    auto exec = request<tools::Exec>("docker", R"({"args": ["run", "--rm", "my image", 3, "it's"], "timeout": 7})");
    EXPECT_EQ(exec, (tools::Exec{"docker", {"run", "--rm", "my image", "it's"}, root, 7}));
    auto v = view("docker", R"({"args": ["ps", 3]})");
    EXPECT_EQ(v.detail, "docker ps");
    EXPECT_EQ(v.summary, "docker ps");
    // The detail quotes arguments shell-style: a space needs single quotes, and an embedded quote
    // becomes '\''.
    EXPECT_EQ(view("docker", R"({"args": ["run", "my image", "it's"]})").detail, "docker run 'my image' 'it'\\''s'");
    // No existence test of docker's folder.
    EXPECT_EQ(request<tools::Exec>("docker", R"({"args": ["ps"], "cwd": "later"})").cwd, root + "/later");
    // A list with no strings, an empty list, a plain string and a missing key all give the same
    // error.
    for (const char* args : {R"({"args": [1, 2]})", R"({"args": []})", R"({"args": "ps"})", "{}"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(error("docker", args), "args is empty; pass the docker arguments as a list.");
    }
}

TEST_F(ParseCall, RunTestsDetection) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<std::string> command;
    };
    const std::string pkg_test = R"({"scripts": {"test": "jest"}})";
    // The rows show this order: Cargo.toml before go.mod; bun, then pnpm, then yarn lock files,
    // then npm. package.json counts only when scripts.test is a string, and a broken file falls
    // through to Python markers. A Makefile needs "test:" at the start of a line.
    const Case cases[] = {
        {"cargo first", {{"Cargo.toml", ""}, {"go.mod", ""}}, "cargo test"},
        {"npm", {{"package.json", pkg_test}}, "npm test"},
        {"yarn", {{"package.json", pkg_test}, {"yarn.lock", ""}}, "yarn test"},
        {"pnpm before yarn", {{"package.json", pkg_test}, {"yarn.lock", ""}, {"pnpm-lock.yaml", ""}}, "pnpm test"},
        {"bun first", {{"package.json", pkg_test}, {"bun.lockb", ""}, {"pnpm-lock.yaml", ""}}, "bun run test"},
        {"scripts.test missing", {{"package.json", R"({"scripts": {"build": "x"}})"}, {"go.mod", ""}}, "go test ./..."},
        {"scripts.test not a string", {{"package.json", R"({"scripts": {"test": 1}})"}}, std::nullopt},
        {"broken package.json", {{"package.json", "{"}, {"setup.py", ""}}, "python -m pytest -q"},
        {"package.json not UTF-8", {{"package.json", "{\"scripts\": {\"test\": \"\xff\"}}"}}, std::nullopt},
        {"tox", {{"tox.ini", ""}}, "python -m pytest -q"},
        {"Makefile", {{"Makefile", "all:\n\techo\ntest: all\n"}}, "make test"},
        {"GNUmakefile", {{"GNUmakefile", "test:\n"}}, "make test"},
        {"space before colon", {{"Makefile", "test :\n"}}, std::nullopt},
        {"indented target", {{"Makefile", " test:\n"}}, std::nullopt},
        {"folder counts as entry", {{"go.mod/x", ""}}, "go test ./..."},
        {"nothing", {{"README.md", ""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir project;
        // write creates missing parent folders, which is how "go.mod/x" makes go.mod a folder.
        for (const auto& [name, text] : c.files) project.write(name, text);
        EXPECT_EQ(tools::detect_test_command(project.path()), c.command);
    }

    dir.write("web/package.json", pkg_test);
    dir.write("web/yarn.lock", "");
    // A blank command triggers detection inside the given folder, and shell "sh" runs it with -c.
    auto exec = request<tools::Exec>("run_tests", R"({"command": "  ", "cwd": "web", "shell": "sh"})");
    EXPECT_EQ(exec.args, (std::vector<std::string>{"-c", "yarn test"}));
    EXPECT_EQ(view("run_tests", R"({"cwd": "web"})").summary, "yarn test");
    // A given command is used as it is.
    EXPECT_EQ(request<tools::Exec>("run_tests", R"({"command": "ctest", "shell": "sh"})").args,
              (std::vector<std::string>{"-c", "ctest"}));
    dir.mkdir("empty");
    // The error names the folder as it was given, relative to the root.
    EXPECT_EQ(error("run_tests", R"({"cwd": "empty"})"), "No test runner found in empty; pass command.");
}

TEST_F(ParseCall, FileTools) {
    dir.write("a.txt", "one\ntwo\n");
    dir.mkdir("sub");

    // offset may come as a digit string.
    auto read = request<tools::ReadFile>("read_file", R"({"path": "a.txt", "offset": "3", "limit": 10})");
    EXPECT_EQ(read, (tools::ReadFile{root + "/a.txt", 3, 10}));

    // A grep pattern is not trimmed, so "  " is a valid pattern. An empty or non-string pattern is
    // rejected.
    EXPECT_EQ(request<tools::Grep>("grep", R"({"pattern": "  ", "glob": "*.rs", "ignore_case": true})"),
              (tools::Grep{root, "  ", "*.rs", true}));
    EXPECT_EQ(view("glob", R"({"pattern": "*.txt", "path": "sub"})").summary, "*.txt in sub");
    EXPECT_EQ(error("glob", R"({"pattern": ""})"), "pattern is empty.");
    EXPECT_EQ(error("grep", R"({"pattern": 5})"), "pattern is empty.");

    // write_file: a diff against the current text, nothing written yet.
    auto v = view("write_file", R"({"path": "a.txt", "content": "one\nTWO\n"})");
    EXPECT_EQ(v.kind, tools::ToolKind::Write);
    EXPECT_EQ(v.lang, "diff");
    EXPECT_EQ(v.summary, "a.txt");
    // One unified-diff hunk covers both lines, with the changed line shown as a removal and an
    // addition.
    EXPECT_EQ(v.detail, "--- a.txt\n+++ a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n");
    // Parsing only previews the change; the file on disk is untouched.
    EXPECT_EQ(testing_support::read_file(root + "/a.txt"), "one\ntwo\n");
    // For a path inside, the last value is the root, and parent folders like "new" need not exist
    // yet.
    EXPECT_EQ(request<tools::WriteFile>("write_file", R"({"path": "new/b.txt", "content": "x"})"),
              (tools::WriteFile{root + "/new/b.txt", "x", root}));
    // A write outside the folders is approved as outside: nothing to hold it to.
    EXPECT_EQ(request<tools::WriteFile>("write_file", R"({"path": "/tmp/quelt-outside.txt", "content": "x"})"),
              (tools::WriteFile{"/tmp/quelt-outside.txt", "x", ""}));

    // edit_file: the replacement is computed now.
    auto edit = request<tools::EditFile>("edit_file", R"({"path": "a.txt", "old_text": "two", "new_text": "2"})");
    // The new text is computed now from the file's current text, which is carried along with it.
    EXPECT_EQ(edit, (tools::EditFile{root + "/a.txt", "one\ntwo\n", "one\n2\n", 1, root}));
    // A missing file and a folder both get "does not exist" with a hint to use write_file.
    EXPECT_EQ(error("edit_file", R"({"path": "a.txt", "old_text": "zzz", "new_text": "2"})"),
              "old_text was not found in the file. Read the file again and copy the text exactly.");
    EXPECT_EQ(error("edit_file", R"({"path": "missing.txt", "old_text": "a"})"),
              "missing.txt does not exist; use write_file to create it.");
    EXPECT_EQ(error("edit_file", R"({"path": "sub", "old_text": "a"})"),
              "sub does not exist; use write_file to create it.");

    // Any path component named exactly ".git" is refused for both tools, while .gitignore and
    // .github pass.
    for (const char* tool : {"write_file", "edit_file"}) {
        SCOPED_TRACE(tool);
        EXPECT_EQ(error(tool, R"({"path": "  "})"), "path is empty.");
        EXPECT_EQ(error(tool, R"({"path": "docs/.git/x"})"), "Writing inside .git is not allowed; use git commands.");
        EXPECT_EQ(error(tool, R"({"path": ".git"})"), "Writing inside .git is not allowed; use git commands.");
    }
    EXPECT_TRUE(parse("write_file", R"({"path": ".gitignore", "content": "x"})"));
    EXPECT_TRUE(parse("write_file", R"({"path": ".github/x", "content": "x"})"));
}

TEST_F(ParseCall, Memory) {
    // No slug is given, so the parse must derive one from the arguments.
    auto saved = parse("save_memory", R"({"title": "Build steps", "description": "How to build", "content": "make"})");
    ASSERT_TRUE(saved) << saved.error();
    auto& req = std::get<tools::SaveMemory>(saved->request);
    EXPECT_EQ(req.title, "Build steps");
    EXPECT_EQ(req.content, "make");
    EXPECT_FALSE(req.slug.empty());
    EXPECT_TRUE(saved->view.memory);
    EXPECT_FALSE(saved->view.outside);
    EXPECT_EQ(saved->view.kind, tools::ToolKind::Write);
    // The card names the file the save would create, and the existence check below shows that
    // parsing creates nothing.
    EXPECT_EQ(saved->view.summary, ".quelt-agent/memory/" + req.slug + ".md");
    EXPECT_EQ(saved->view.lang, "diff");
    EXPECT_FALSE(std::filesystem::exists(root + "/.quelt-agent"));

    // Forgetting a memory that does not exist is an error naming its relative path.
    EXPECT_EQ(error("forget_memory", R"({"slug": "gone"})"), ".quelt-agent/memory/gone.md does not exist.");
    dir.write(".quelt-agent/memory/old.md", "---\ntitle: Old\n---\n\nbody\n");
    // A trailing ".md" on the slug is accepted. The card shows the file's full text as markdown.
    auto v = view("forget_memory", R"({"slug": "old.md"})");
    EXPECT_EQ(v.summary, "forget .quelt-agent/memory/old.md");
    EXPECT_EQ(v.detail, "---\ntitle: Old\n---\n\nbody\n");
    EXPECT_EQ(v.lang, "markdown");
    EXPECT_TRUE(v.memory);

    // A memory folder that is a link: one that leads out of the folders is
    // refused as pointing outside, after the arguments are checked; one that
    // stays inside as a link.
    TempDir elsewhere;
    // inner/memory exists but holds no x.md, so following a link that stays inside finds nothing.
    dir.mkdir("inner/memory");
    const std::string outside =
        ".quelt-agent/memory/x.md points outside the workspace, so Quelt Agent will not touch it.";
    struct Link {
        const char* name;
        const char* at;
        std::string target;
        std::string save_error;
        std::string forget_error;  // no memory x in "inner"
    } links[] = {
        {"own folder outside", ".quelt-agent", elsewhere.path(), outside, outside},
        {"memory folder outside", ".quelt-agent/memory", elsewhere.path(), outside, outside},
        {"own folder inside", ".quelt-agent", root + "/inner",
         ".quelt-agent is a symbolic link, so Quelt Agent will not touch it.",
         ".quelt-agent/memory/x.md does not exist."},
        {"memory folder inside", ".quelt-agent/memory", root + "/inner/memory",
         ".quelt-agent/memory is a symbolic link, so Quelt Agent will not touch it.",
         ".quelt-agent/memory/x.md does not exist."},
    };
    for (const auto& l : links) {
        SCOPED_TRACE(l.name);
        // Each row starts from a clean memory folder, so the link from the previous row is gone.
        std::filesystem::remove_all(root + "/.quelt-agent");
        const std::filesystem::path at = root + "/" + l.at;
        std::filesystem::create_directories(at.parent_path());
        // The link is placed either at the own folder or at the memory folder below it.
        std::filesystem::create_directory_symlink(l.target, at);
        EXPECT_EQ(error("save_memory", R"({"slug": "x", "title": "T", "content": "c"})"), l.save_error);
        // A blank title is reported ahead of any link problem in every row.
        EXPECT_EQ(error("save_memory", R"({"slug": "x", "title": " ", "content": "c"})"), "title is empty.");
        EXPECT_EQ(error("forget_memory", R"({"slug": "x"})"), l.forget_error);
    }
}

}  // namespace
