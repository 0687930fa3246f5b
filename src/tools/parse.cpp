// The call table: one parser per tool family; each checks its
// arguments in a fixed order and stops at the first failure.
#include "tools/parse.h"

#include <cstdlib>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "core/file_stat.h"
#include "core/fs.h"
#include "core/text.h"
#include "tools/diff.h"
#include "tools/file_tools.h"
#include "tools/memory.h"
#include "tools/test_command.h"
#include "tools/views.h"
#include "workspace/args.h"
#include "workspace/resolve.h"

namespace tools {

namespace {

using browser::BrowserAction;
using core::OrderedJson;
using workspace::arg_bool;
using workspace::arg_string;
using workspace::arg_string_list;
using workspace::arg_u64;

using core::is_regular_file;

bool is_folder(const std::string& path) { return core::is_directory(path); }

// Walks the path's names one at a time, so only a whole component named .git matches; names such
// as .gitignore or .github do not.
bool has_git_component(std::string_view path) {
    workspace::PathNames names(path);
    for (std::string_view name; names.next(name);)
        if (name == ".git") return true;
    return false;
}

// Timeout in seconds: 120 when arg_u64 gives nothing, capped at 1800, and 0 raised to 1. For
// example, 5000 gives 1800 and 0 gives 1.
uint64_t command_timeout(const OrderedJson& args) {
    auto t = arg_u64(args, "timeout");
    if (!t) return 120;
    if (*t > 1800) return 1800;
    if (*t == 0) return 1;
    return *t;
}

using Parsed = core::Expected<ParsedCall>;

// State shared by every parser: the call, the workspace folders, the arguments and the view being
// filled in. done moves the view into the result, so it must be the last step of a parser.
struct Context {
    const ToolCall& call;
    const workspace::WorkspaceFolders& folders;
    const OrderedJson& args;
    ToolCallView view;

    std::string shown(std::string_view path) const { return display_path(folders.root, path); }
    Parsed done(ToolRequest request) { return ParsedCall{std::move(view), std::move(request)}; }
};

// The resolution's problem text goes into the detail but does not stop the call; a path outside
// the folders only marks the view as outside.
Parsed parse_list_dir(Context& c) {
    auto r = tools_resolve_path(c.folders, arg_string(c.args, "path"));
    c.view.outside = !r.inside;
    c.view.summary = c.shown(r.path);
    c.view.detail = r.problem;
    return c.done(ListDir{r.path});
}

Parsed parse_read_file(Context& c) {
    auto r = tools_resolve_path(c.folders, arg_string(c.args, "path"));
    c.view.outside = !r.inside;
    c.view.summary = c.shown(r.path);
    c.view.detail = r.problem;
    // offset defaults to 1 and limit to 0 when they are absent.
    return c.done(ReadFile{r.path, arg_u64(c.args, "offset").value_or(1), arg_u64(c.args, "limit").value_or(0)});
}

Parsed parse_search(Context& c, bool grep) {
    auto r = tools_resolve_path(c.folders, arg_string(c.args, "path"));
    c.view.outside = !r.inside;
    c.view.detail = r.problem;
    std::string pattern = arg_string(c.args, "pattern");
    // The pattern is checked after the path is resolved, so an empty pattern fails even for a good
    // path. The glob filter and ignore_case are read only for grep.
    if (pattern.empty()) return core::fail("pattern is empty.");
    c.view.summary = fmt::format("{} in {}", pattern, c.shown(r.path));
    if (!grep) return c.done(Glob{r.path, std::move(pattern)});
    return c.done(Grep{r.path, std::move(pattern), arg_string(c.args, "glob"), arg_bool(c.args, "ignore_case")});
}

// The folder a write lies inside when it is approved, so that the write
// can check again, when it runs, that it still lands there.
std::string approved_within(const workspace::WorkspaceFolders& folders, const workspace::ResolvedPath& r) {
    // A path not inside gives an empty folder. The root is tried before the extras, so a path
    // under both yields the root; an inside path under none of them by prefix also gives empty.
    if (!r.inside) return {};
    if (workspace::path_starts_with(r.path, folders.root)) return folders.root;
    for (const auto& extra : folders.extras)
        if (workspace::path_starts_with(r.path, extra)) return extra;
    return {};
}

Parsed parse_write_or_edit(Context& c, bool edit) {
    std::string raw = arg_string(c.args, "path");
    // A path of only whitespace is refused before it is resolved.
    if (core::trim(raw).empty()) return core::fail("path is empty.");
    auto r = tools_resolve_path(c.folders, raw);
    // The .git test runs on the resolved path, so a path that reaches .git only after resolution
    // is refused too, before anything is read.
    if (has_git_component(r.path)) return core::fail("Writing inside .git is not allowed; use git commands.");
    std::string shown = c.shown(r.path);
    c.view.summary = shown;
    c.view.kind = ToolKind::Write;
    c.view.outside = !r.inside;
    c.view.lang = "diff";
    if (!edit) {
        // write_file does not require the file to exist; its preview diffs the current preview
        // text against the whole new content.
        std::string current = read_text_for_preview(r.path);
        std::string content = arg_string(c.args, "content");
        c.view.detail = diff_preview(shown, current, content);
        return c.done(WriteFile{r.path, std::move(content), approved_within(c.folders, r)});
    }
    // edit_file needs an existing regular file. The replacement is done now, at parse time, so a
    // failed match fails the call before approval and the view shows the exact resulting diff.
    if (!is_regular_file(r.path))
        return core::fail(fmt::format("{} does not exist; use write_file to create it.", shown));
    auto current = TRY(file_read(r.path));
    auto replaced = TRY(edit_replace(current, arg_string(c.args, "old_text"), arg_string(c.args, "new_text"),
                                     arg_bool(c.args, "replace_all") ? ReplaceAll::Yes : ReplaceAll::No));
    c.view.detail = diff_preview(shown, current, replaced.text);
    // The text read here travels with the request, together with the replaced text and the number
    // of replacements.
    return c.done(EditFile{r.path, std::move(current), std::move(replaced.text), replaced.replacements,
                           approved_within(c.folders, r)});
}

// The shell to run a command with: SHELL when set and not empty, else /bin/sh.
std::string login_shell() {
    const char* shell = std::getenv("SHELL");
    return shell && *shell ? shell : "/bin/sh";
}

Parsed parse_shell(Context& c, bool tests) {
    auto cwd = tools_resolve_path(c.folders, arg_string(c.args, "cwd"));
    c.view.outside = !cwd.inside;
    c.view.cwd = c.shown(cwd.path);
    // The working folder must exist as a directory even when it lies outside; being outside only
    // flags the view.
    if (!is_folder(cwd.path))
        return core::fail(fmt::format("The folder {} does not exist.", core::lossy_utf8(cwd.path)));
    std::string command = arg_string(c.args, "command");
    // Only run_tests falls back to a detected test command, and only when command is blank; shell
    // always needs one.
    if (tests && core::trim(command).empty()) {
        auto detected = detect_test_command(cwd.path);
        if (!detected) return core::fail(fmt::format("No test runner found in {}; pass command.", c.view.cwd));
        command = *detected;
    }
    if (core::trim(command).empty()) return core::fail("command is empty.");

    std::string shell = arg_string(c.args, "shell");
    Exec exec;
    // sh runs with -c and no login. bash and the default run as login shells with -lc. Any other
    // value of shell, including none, picks SHELL or /bin/sh.
    if (shell == "sh") {
        exec.program = "sh";
        exec.args = {"-c", command};
    } else if (shell == "bash") {
        exec.program = "bash";
        exec.args = {"-lc", command};
    } else {
        exec.program = login_shell();
        exec.args = {"-lc", command};
    }
    // The command counts as outside when the cwd is outside or when command_outside_words finds
    // words pointing outside; the word scan is skipped once the cwd already flagged it.
    if (!c.view.outside) c.view.outside = !command_outside_words(c.folders, command, cwd.path).empty();
    c.view.kind = ToolKind::Exec;
    // The summary is the shortened command line, while the detail keeps the full command.
    c.view.summary = summary_line(command, COMMAND_SUMMARY_LENGTH);
    c.view.detail = command;
    c.view.lang = "bash";
    exec.cwd = cwd.path;
    exec.timeout = command_timeout(c.args);
    return c.done(std::move(exec));
}

Parsed parse_docker(Context& c) {
    auto cwd = tools_resolve_path(c.folders, arg_string(c.args, "cwd"));
    c.view.outside = !cwd.inside;
    c.view.cwd = c.shown(cwd.path);
    // args must be a non-empty list. The shell-quoted text is used only for display and the
    // outside check, while the list itself goes unquoted to docker.
    auto list = arg_string_list(c.args, "args");
    if (!list || list->empty()) return core::fail("args is empty; pass the docker arguments as a list.");
    std::string text = "docker";
    for (const auto& word : shell_quote(*list)) text += " " + word;
    if (!c.view.outside) c.view.outside = !command_outside_words(c.folders, text, cwd.path).empty();
    c.view.kind = ToolKind::Exec;
    c.view.summary = summary_line(text, COMMAND_SUMMARY_LENGTH);
    c.view.detail = text;
    c.view.lang = "bash";
    return c.done(Exec{"docker", std::move(*list), cwd.path, command_timeout(c.args)});
}

Parsed parse_save_memory(Context& c) {
    std::string title = arg_string(c.args, "title");
    std::string description = arg_string(c.args, "description");
    std::string content = arg_string(c.args, "content");
    // memory_prepare runs the argument, slug and link checks. memory_rel_path is then asked for
    // the shown path using the settled slug, which may have been derived from the title.
    auto prepared = TRY(memory_prepare(c.folders, arg_string(c.args, "slug"), title, description, content));
    auto rel = TRY(memory_rel_path(c.folders, prepared.slug));
    c.view.memory = true;
    c.view.kind = ToolKind::Write;
    c.view.summary = rel;
    c.view.detail = diff_preview(rel, prepared.previous, prepared.text);
    c.view.lang = "diff";
    // The request carries the raw title, description and content, not prepared.text, matching the
    // fields memory_save takes when the save runs.
    return c.done(SaveMemory{std::move(prepared.slug), std::move(title), std::move(description), std::move(content)});
}

Parsed parse_forget_memory(Context& c) {
    // The slug is checked and trimmed first. The memory file must be a regular file, and its
    // preview text is shown whole as Markdown.
    auto slug = TRY(memory_slug_check(arg_string(c.args, "slug")));
    auto rel = TRY(memory_rel_path(c.folders, slug));
    std::string file = memory_file_path(c.folders.root, slug);
    if (!is_regular_file(file)) return core::fail(fmt::format("{} does not exist.", rel));
    c.view.memory = true;
    c.view.kind = ToolKind::Write;
    c.view.summary = fmt::format("forget {}", rel);
    c.view.detail = read_text_for_preview(file);
    c.view.lang = "markdown";
    return c.done(ForgetMemory{std::move(slug)});
}

Parsed parse_browser(Context& c) {
    auto parsed = TRY(browser::browser_parse_request(c.args, c.call.chat, c.folders));
    c.view.outside = parsed.outside;
    auto texts = browser_call_summary(parsed.request);
    c.view.summary = std::move(texts.summary);
    c.view.detail = std::move(texts.detail);
    c.view.lang = std::move(texts.lang);
    // Only the browser's Eval action counts as execution; every other action is shown as a read.
    c.view.kind = parsed.request.action == BrowserAction::Eval ? ToolKind::Exec : ToolKind::Read;
    return c.done(std::move(parsed.request));
}

// Built once on first use and keyed by tool name. wsl stays a known name that always fails and
// points to the shell tool.
const std::map<std::string_view, std::function<Parsed(Context&)>>& parsers() {
    static const std::map<std::string_view, std::function<Parsed(Context&)>> table = {
        {"wsl",
         [](Context&) -> Parsed {
             return core::fail("WSL exists only on Windows; this computer runs linux. Use the shell tool.");
         }},
        {"list_dir", parse_list_dir},
        {"read_file", parse_read_file},
        {"glob", [](Context& c) { return parse_search(c, false); }},
        {"grep", [](Context& c) { return parse_search(c, true); }},
        {"write_file", [](Context& c) { return parse_write_or_edit(c, false); }},
        {"edit_file", [](Context& c) { return parse_write_or_edit(c, true); }},
        {"shell", [](Context& c) { return parse_shell(c, false); }},
        {"run_tests", [](Context& c) { return parse_shell(c, true); }},
        {"docker", parse_docker},
        {"save_memory", parse_save_memory},
        {"forget_memory", parse_forget_memory},
        {"browser", parse_browser},
    };
    return table;
}

}  // namespace

// ---- the parser -----------------------------------------------------------

core::Expected<ParsedCall> tools_parse_call(const ToolCall& call, const workspace::WorkspaceFolders& folders) {
    static const OrderedJson NO_ARGS = OrderedJson::object();
    // Arguments that are not a JSON object are replaced by an empty object, so each parser always
    // reads from an object.
    Context c{call, folders, call.args.is_object() ? call.args : NO_ARGS, {}};
    c.view.call_id = call.id;
    c.view.chat = call.chat;
    c.view.tool = call.tool;
    // cwd defaults to the workspace root; the shell and docker parsers overwrite it with their
    // resolved cwd.
    c.view.cwd = c.shown(folders.root);
    auto& table = parsers();
    auto it = table.find(call.tool);
    // An unknown tool name fails with a request to update, before any parser runs.
    if (it == table.end())
        return core::fail(fmt::format(
            "This version of Quelt Agent does not know the tool {}. Ask the user to update Quelt Agent.", call.tool));
    return it->second(c);
}

}  // namespace tools
