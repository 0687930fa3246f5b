// Tool-call parsing. One function per tool family; each checks its
// arguments in a fixed order and stops at the first failure.
#include "tools/parse.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

#include <sys/stat.h>

#include <fmt/format.h>

#include "browser/check_url.h"
#include "browser/keys.h"
#include "core/fs.h"
#include "core/text.h"
#include "tools/diff.h"
#include "tools/file_tools.h"
#include "tools/memory.h"
#include "tools/paths.h"
#include "tools/views.h"

namespace tools {

namespace {

using core::OrderedJson;

// The value of `key` in an object (the last one when a key repeats, as
// the API's own reader takes it); nullptr when absent.
const OrderedJson* member(const OrderedJson& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    const OrderedJson* found = nullptr;
    for (auto it = args.begin(); it != args.end(); ++it)
        if (it.key() == key) found = &it.value();
    return found;
}

bool is_existing(const std::string& path, mode_t* mode = nullptr) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (mode) *mode = st.st_mode;
    return true;
}

bool is_regular_file(const std::string& path) {
    mode_t mode = 0;
    return is_existing(path, &mode) && S_ISREG(mode);
}

bool is_folder(const std::string& path) {
    mode_t mode = 0;
    return is_existing(path, &mode) && S_ISDIR(mode);
}

bool has_git_component(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string_view part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == ".git") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

// A marker file's text: regular files only, bounded, valid UTF-8. A FIFO
// planted under a marker's name must not hang the parse.
std::optional<std::string> read_marker(const std::string& path) {
    constexpr uint64_t LIMIT = 16 * 1024 * 1024;
    auto [read, error] = core::read_regular_file(path, LIMIT);
    if (!read || read->truncated || !core::is_valid_utf8(read->bytes)) return std::nullopt;
    return std::move(read->bytes);
}

bool dir_has_entry(const std::string& folder, std::string_view name) {
    return is_existing(folder + "/" + std::string(name));
}

bool makefile_has_test_target(const std::string& folder) {
    for (std::string_view name : {"Makefile", "makefile", "GNUmakefile"}) {
        auto text = read_marker(folder + "/" + std::string(name));
        if (!text) continue;
        for (auto line : split_lines(*text))
            if (line.starts_with("test:")) return true;
    }
    return false;
}

std::optional<std::string> package_json_runner(const std::string& folder) {
    auto text = read_marker(folder + "/package.json");
    if (!text) return std::nullopt;
    auto json = core::parse_json(*text);
    if (!json || !json->is_object()) return std::nullopt;
    auto scripts = json->find("scripts");
    if (scripts == json->end() || !scripts->is_object()) return std::nullopt;
    auto test = scripts->find("test");
    if (test == scripts->end() || !test->is_string()) return std::nullopt;
    if (dir_has_entry(folder, "bun.lock") || dir_has_entry(folder, "bun.lockb")) return "bun run test";
    if (dir_has_entry(folder, "pnpm-lock.yaml")) return "pnpm test";
    if (dir_has_entry(folder, "yarn.lock")) return "yarn test";
    return "npm test";
}

// Rust-style debug quoting of the action word for the error text.
std::string quote_debug(std::string_view text) {
    std::string out = "\"";
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = core::next_code_point(text, pos);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
                    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
                else
                    core::append_utf8(out, cp);
        }
    }
    return out + "\"";
}

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, size_t n) {
    size_t pos = 0;
    for (size_t i = 0; i < n && pos < text.size(); ++i) core::next_code_point(text, pos);
    return text.substr(0, pos);
}

uint64_t command_timeout(const OrderedJson& args) {
    auto t = arg_u64(args, "timeout");
    if (!t) return 120;
    if (*t > 1800) return 1800;
    if (*t == 0) return 1;
    return *t;
}

using Parsed = core::Expected<ParsedCall>;

struct Context {
    const Call& call;
    const app::WorkspaceFolders& folders;
    const OrderedJson& args;
    ToolCallView view;

    std::string shown(std::string_view path) const { return display_path(folders.root, path); }
    Parsed done(ToolRequest request) { return ParsedCall{std::move(view), std::move(request)}; }
};

Parsed parse_list_dir(Context& c) {
    auto r = tools_resolve_path(c.folders, arg_string(c.args, "path"));
    c.view.outside = !r.inside;
    c.view.summary = c.shown(r.path);
    return c.done(ListDir{r.path});
}

Parsed parse_read_file(Context& c) {
    auto r = tools_resolve_path(c.folders, arg_string(c.args, "path"));
    c.view.outside = !r.inside;
    c.view.summary = c.shown(r.path);
    return c.done(ReadFile{r.path, arg_u64(c.args, "offset").value_or(1), arg_u64(c.args, "limit").value_or(0)});
}

Parsed parse_search(Context& c, bool grep) {
    auto r = tools_resolve_path(c.folders, arg_string(c.args, "path"));
    c.view.outside = !r.inside;
    std::string pattern = arg_string(c.args, "pattern");
    if (pattern.empty()) return core::fail("pattern is empty.");
    c.view.summary = fmt::format("{} in {}", pattern, c.shown(r.path));
    if (!grep) return c.done(Glob{r.path, std::move(pattern)});
    return c.done(Grep{r.path, std::move(pattern), arg_string(c.args, "glob"), arg_bool(c.args, "ignore_case")});
}

Parsed parse_write_or_edit(Context& c, bool edit) {
    std::string raw = arg_string(c.args, "path");
    if (core::trim(raw).empty()) return core::fail("path is empty.");
    auto r = tools_resolve_path(c.folders, raw);
    if (has_git_component(r.path)) return core::fail("Writing inside .git is not allowed; use git commands.");
    std::string shown = c.shown(r.path);
    c.view.summary = shown;
    c.view.kind = ToolKind::Write;
    c.view.outside = !r.inside;
    c.view.lang = "diff";
    if (!edit) {
        std::string current = read_text_for_preview(r.path);
        std::string content = arg_string(c.args, "content");
        c.view.detail = diff_preview(shown, current, content);
        return c.done(WriteFile{r.path, std::move(content)});
    }
    if (!is_regular_file(r.path))
        return core::fail(fmt::format("{} does not exist; use write_file to create it.", shown));
    auto current = TRY(file_read(r.path));
    auto replaced = TRY(edit_replace(current, arg_string(c.args, "old_text"), arg_string(c.args, "new_text"),
                                     arg_bool(c.args, "replace_all") ? ReplaceAll::Yes : ReplaceAll::No));
    c.view.detail = diff_preview(shown, current, replaced.text);
    return c.done(EditFile{r.path, std::move(current), std::move(replaced.text), replaced.replacements});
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
    if (!is_folder(cwd.path))
        return core::fail(fmt::format("The folder {} does not exist.", core::lossy_utf8(cwd.path)));
    std::string command = arg_string(c.args, "command");
    if (tests && core::trim(command).empty()) {
        auto detected = detect_test_command(cwd.path);
        if (!detected) return core::fail(fmt::format("No test runner found in {}; pass command.", c.view.cwd));
        command = *detected;
    }
    if (core::trim(command).empty()) return core::fail("command is empty.");

    std::string shell = arg_string(c.args, "shell");
    Exec exec;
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
    if (!c.view.outside) c.view.outside = !command_outside_words(c.folders, command, cwd.path).empty();
    c.view.kind = ToolKind::Exec;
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
    auto prepared = TRY(memory_prepare(c.folders.root, arg_string(c.args, "slug"), title, description, content));
    auto rel = TRY(memory_rel_path(c.folders, prepared.slug));
    c.view.memory = true;
    c.view.kind = ToolKind::Write;
    c.view.summary = rel;
    c.view.detail = diff_preview(rel, prepared.previous, prepared.text);
    c.view.lang = "diff";
    return c.done(SaveMemory{std::move(prepared.slug), std::move(title), std::move(description), std::move(content)});
}

Parsed parse_forget_memory(Context& c) {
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

constexpr std::array<std::pair<std::string_view, BrowserAction>, 22> ACTION_WORDS = {{
    {"open", BrowserAction::Open},        {"goto", BrowserAction::Open},
    {"navigate", BrowserAction::Open},    {"screenshot", BrowserAction::Screenshot},
    {"click", BrowserAction::Click},      {"type", BrowserAction::Type},
    {"fill", BrowserAction::Type},        {"press", BrowserAction::Press},
    {"scroll", BrowserAction::Scroll},    {"eval", BrowserAction::Eval},
    {"evaluate", BrowserAction::Eval},    {"text", BrowserAction::Text},
    {"console", BrowserAction::Console},  {"network", BrowserAction::Network},
    {"requests", BrowserAction::Network}, {"hover", BrowserAction::Hover},
    {"select", BrowserAction::Select},    {"wait", BrowserAction::Wait},
    {"reload", BrowserAction::Reload},    {"refresh", BrowserAction::Reload},
    {"back", BrowserAction::Back},        {"close", BrowserAction::Close},
}};

// A file page outside the chat's folders must be approved like any other
// read outside them; an address whose path cannot be told counts as outside.
bool file_page_outside(const app::WorkspaceFolders& folders, const std::string& url) {
    if (!core::starts_with_ci(url, "file:")) return false;
    std::string path = browser::browser_file_url_path(url);
    if (path.empty()) return true;
    return !tools_resolve_path(folders, path).inside;
}

Parsed parse_browser(Context& c) {
    BrowserRequest req;
    std::string action_arg = arg_string(c.args, "action");
    std::string word = core::ascii_lower(core::trim(action_arg));
    bool known = false;
    for (const auto& [name, action] : ACTION_WORDS) {
        if (name == word) {
            req.action = action;
            known = true;
            break;
        }
    }
    if (!known)
        return core::fail(
            fmt::format("Unknown browser action {}; use open, screenshot, click, type, press, scroll, "
                        "eval, text, console, network, hover, select, wait, reload, back or close.",
                        quote_debug(action_arg)));

    std::string session_arg = arg_string(c.args, "session");
    std::string_view session = first_chars(core::trim(session_arg), 64);
    req.session_key = session.empty() ? c.call.chat : fmt::format("{}#{}", c.call.chat, session);

    req.selector = std::string(core::trim(arg_string(c.args, "selector")));
    req.text = arg_string(c.args, "text");
    req.key = std::string(core::trim(arg_string(c.args, "key")));
    req.script = arg_string(c.args, "script");
    req.x = arg_f64(c.args, "x");
    req.y = arg_f64(c.args, "y");
    req.full_page = arg_bool(c.args, "full_page");
    req.width = TRY(arg_pixels(c.args, "width"));
    req.height = TRY(arg_pixels(c.args, "height"));
    if (auto wait = arg_u64(c.args, "wait_ms"))
        req.wait_ms = std::min<uint64_t>(*wait, req.action == BrowserAction::Wait ? 30000 : 15000);
    if (auto t = arg_u64(c.args, "timeout")) req.timeout = *t < 6 ? 5 : std::min<uint64_t>(*t, 120);

    bool has_point = req.x.has_value() && req.y.has_value();
    switch (req.action) {
        case BrowserAction::Open: {
            req.url = TRY(browser::browser_check_url(arg_string(c.args, "url"), c.folders));
            c.view.outside = file_page_outside(c.folders, req.url);
            break;
        }
        case BrowserAction::Click:
        case BrowserAction::Hover:
            if (req.selector.empty() && !has_point)
                return core::fail(
                    fmt::format("{} needs a selector, or both x and y.", browser_action_name(req.action)));
            break;
        case BrowserAction::Type:
            if (req.text.empty() && req.key.empty()) return core::fail("type needs text.");
            break;
        case BrowserAction::Press:
            if (req.key.empty()) return core::fail("press needs key, for example Enter.");
            break;
        case BrowserAction::Eval:
            if (core::trim(req.script).empty()) return core::fail("eval needs script.");
            break;
        case BrowserAction::Select:
            if (req.selector.empty()) return core::fail("select needs the selector of a <select> element.");
            if (core::trim(req.text).empty())
                return core::fail("select needs text: the option's value or visible text.");
            break;
        case BrowserAction::Wait:
            if (req.selector.empty() && core::trim(req.text).empty())
                return core::fail("wait needs a selector, or text to look for on the page.");
            break;
        default:
            break;
    }
    if (!req.key.empty()) TRY(browser::browser_parse_keys(req.key));

    auto texts = browser_call_summary(req);
    c.view.summary = std::move(texts.summary);
    c.view.detail = std::move(texts.detail);
    c.view.lang = std::move(texts.lang);
    c.view.kind = req.action == BrowserAction::Eval ? ToolKind::Exec : ToolKind::Read;
    return c.done(std::move(req));
}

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

// ---- readers -------------------------------------------------------------

std::string arg_string(const OrderedJson& args, std::string_view key) {
    const OrderedJson* v = member(args, key);
    return v && v->is_string() ? v->get<std::string>() : std::string{};
}

std::optional<uint64_t> arg_u64(const OrderedJson& args, std::string_view key) {
    const OrderedJson* v = member(args, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer()) {
        int64_t i = v->get<int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<uint64_t>(i);
    }
    if (!v->is_string()) return std::nullopt;
    const auto& s = v->get_ref<const std::string&>();
    std::string_view digits = s;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::optional<double> arg_f64(const OrderedJson& args, std::string_view key) {
    const OrderedJson* v = member(args, key);
    if (!v) return std::nullopt;
    double value;
    if (v->is_number()) {
        value = v->get<double>();
    } else if (v->is_string()) {
        std::string_view text = core::trim(v->get_ref<const std::string&>());
        // from_chars takes "-" but not "+"; one leading "+" is allowed too.
        if (text.starts_with('+')) {
            text.remove_prefix(1);
            if (text.starts_with('-')) return std::nullopt;
        }
        const char* first = text.data();
        const char* last = text.data() + text.size();
        auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
        if (ec != std::errc() || end != last) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

bool arg_bool(const OrderedJson& args, std::string_view key) {
    const OrderedJson* v = member(args, key);
    return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::vector<std::string>> arg_string_list(const OrderedJson& args, std::string_view key) {
    const OrderedJson* v = member(args, key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& item : *v)
        if (item.is_string()) list.push_back(item.get<std::string>());
    return list;
}

core::Expected<std::optional<uint32_t>> arg_pixels(const OrderedJson& args, std::string_view key) {
    auto v = arg_u64(args, key);
    if (!v) return std::optional<uint32_t>{};
    if (*v < 100 || *v > 4000)
        return core::fail(fmt::format("{} {} is out of range; use 100 to 4000 pixels.", key, *v));
    return std::optional<uint32_t>(static_cast<uint32_t>(*v));
}

// ---- records -------------------------------------------------------------

core::Expected<Call> read_call(const OrderedJson& value) {
    Call call;
    auto str = [](std::string& out) {
        return [&out](const OrderedJson& v) -> core::Expected<void> {
            out = TRY(core::read_string(v));
            return core::ok();
        };
    };
    std::array<core::Field, 7> fields = {{
        {"id", str(call.id), true},
        {"tool", str(call.tool), true},
        {"args",
         [&call](const OrderedJson& v) -> core::Expected<void> {
             call.args = v;
             return core::ok();
         }},
        {"chat", str(call.chat)},
        {"workspace", str(call.workspace)},
        {"extra", str(call.extra)},
        {"project",
         [&call](const OrderedJson& v) -> core::Expected<void> {
             call.project = TRY(core::read_bool(v));
             return core::ok();
         }},
    }};
    TRY(core::read_record(value, "Call", fields));
    return call;
}

std::string_view tool_kind_name(ToolKind kind) {
    switch (kind) {
        case ToolKind::Read:
            return "read";
        case ToolKind::Write:
            return "write";
        case ToolKind::Exec:
            return "exec";
    }
    return "read";
}

OrderedJson tool_call_view_json(const ToolCallView& view) {
    OrderedJson j = OrderedJson::object();
    j["call_id"] = view.call_id;
    j["chat"] = view.chat;
    j["tool"] = view.tool;
    j["kind"] = tool_kind_name(view.kind);
    j["summary"] = view.summary;
    j["detail"] = view.detail;
    j["lang"] = view.lang;
    j["outside"] = view.outside;
    j["cwd"] = view.cwd;
    j["memory"] = view.memory;
    return j;
}

std::string_view browser_action_name(BrowserAction action) {
    static constexpr std::array<std::string_view, 16> NAMES = {
        "open",    "screenshot", "click", "type",   "press", "scroll", "eval", "text",
        "console", "network",    "hover", "select", "wait",  "reload", "back", "close"};
    return NAMES.at(static_cast<size_t>(action));
}

// ---- the parser -----------------------------------------------------------

core::Expected<ParsedCall> tools_parse_call(const Call& call, const app::WorkspaceFolders& folders) {
    static const OrderedJson NO_ARGS = OrderedJson::object();
    Context c{call, folders, call.args.is_object() ? call.args : NO_ARGS, {}};
    c.view.call_id = call.id;
    c.view.chat = call.chat;
    c.view.tool = call.tool;
    c.view.cwd = c.shown(folders.root);
    auto& table = parsers();
    auto it = table.find(call.tool);
    if (it == table.end())
        return core::fail(fmt::format(
            "This version of Quelt Agent does not know the tool {}. Ask the user to update Quelt Agent.", call.tool));
    return it->second(c);
}

std::optional<std::string> detect_test_command(const std::string& folder) {
    if (dir_has_entry(folder, "Cargo.toml")) return "cargo test";
    if (auto runner = package_json_runner(folder)) return runner;
    if (dir_has_entry(folder, "go.mod")) return "go test ./...";
    for (std::string_view marker : {"pytest.ini", "pyproject.toml", "setup.py", "tox.ini"})
        if (dir_has_entry(folder, marker)) return "python -m pytest -q";
    if (makefile_has_test_target(folder)) return "make test";
    return std::nullopt;
}

core::Expected<std::string> memory_rel_path(const app::WorkspaceFolders& folders, std::string_view slug) {
    std::string rel = memory_relative_path(slug);
    if (!tools_resolve_path(folders, rel).inside)
        return core::fail(fmt::format("{} points outside the workspace, so Quelt Agent will not touch it.", rel));
    return rel;
}

CallSummary browser_call_summary(const BrowserRequest& r) {
    constexpr size_t N = 160;
    auto point = [&] {
        return fmt::format("{}, {}", core::format_number(r.x.value_or(0)), core::format_number(r.y.value_or(0)));
    };
    const std::string& sel = r.selector;
    CallSummary out;
    std::string text;
    switch (r.action) {
        case BrowserAction::Open:
            text = fmt::format("browser open {}", r.url);
            break;
        case BrowserAction::Screenshot:
            text = !sel.empty()  ? fmt::format("browser screenshot {}", sel)
                   : r.full_page ? "browser screenshot (full page)"
                                 : "browser screenshot";
            break;
        case BrowserAction::Click:
            text = !sel.empty() ? fmt::format("browser click {}", sel) : fmt::format("browser click at {}", point());
            break;
        case BrowserAction::Type:
            text = !sel.empty() ? fmt::format("browser type into {}", sel) : "browser type";
            out.detail = r.text;
            break;
        case BrowserAction::Press:
            text = fmt::format("browser press {}", r.key);
            break;
        case BrowserAction::Scroll:
            text = !sel.empty() ? fmt::format("browser scroll to {}", sel) : "browser scroll";
            break;
        case BrowserAction::Eval:
            text = fmt::format("browser eval {}", core::trim(r.script));
            out.detail = r.script;
            out.lang = "javascript";
            break;
        case BrowserAction::Text:
            text = "browser text";
            break;
        case BrowserAction::Console:
            text = "browser console";
            break;
        case BrowserAction::Network:
            text = "browser network";
            break;
        case BrowserAction::Hover:
            text = !sel.empty() ? fmt::format("browser hover {}", sel) : fmt::format("browser hover at {}", point());
            break;
        case BrowserAction::Select:
            text = fmt::format("browser select {} in {}", core::trim(r.text), sel);
            break;
        case BrowserAction::Wait:
            text = !sel.empty() ? fmt::format("browser wait for {}", sel)
                                : fmt::format("browser wait for text \"{}\"", core::trim(r.text));
            break;
        case BrowserAction::Reload:
            text = "browser reload";
            break;
        case BrowserAction::Back:
            text = "browser back";
            break;
        case BrowserAction::Close:
            text = "browser close";
            break;
    }
    out.summary = summary_line(text, N);
    return out;
}

}  // namespace tools
