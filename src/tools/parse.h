#pragma once
// Tool-call parsing: checks a call's tool name and arguments and turns them
// into the approval card the user sees (ToolCallView) and the runnable
// record (ToolRequest). File edits are computed here, so the diff the user
// approves is the change that gets written.
//
// The parser reads the file system (paths, previews, test-runner markers)
// but never changes anything on disk. It holds no state: any thread, several
// calls at once. Blocks briefly on file reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/workspace_paths.h"
#include "core/expected.h"
#include "core/json.h"
#include "tools/exec.h"

namespace tools {

// A tool call as the API sends it.
struct Call {
    std::string id;
    std::string tool;
    core::OrderedJson args;  // any value; null when absent
    std::string chat;
    std::string workspace;
    std::string extra;
    bool project = false;
};

// Reads a Call from the API's JSON by the record rules: id and tool
// required strings, args any value, chat/workspace/extra strings (default
// ""), project a boolean (default false). Errors are the record reader's.
core::Expected<Call> read_call(const core::OrderedJson& value);

enum class ToolKind : uint8_t { Read = 0, Write = 1, Exec = 2 };
// "read", "write" or "exec".
std::string_view tool_kind_name(ToolKind kind);

// What the page is shown of one call.
struct ToolCallView {
    std::string call_id;
    std::string chat;
    std::string tool;     // as the call named it
    std::string summary;  // one line
    std::string detail;   // command, diff, memory text, script or typed text; "" when none
    std::string lang;     // "bash", "diff", "markdown", "javascript" or ""
    std::string cwd;      // display form; "." for tools without a folder of their own
    bool outside = false;  // touches a path outside the chat's folders
    bool memory = false;   // writes or removes project memory
    ToolKind kind = ToolKind::Read;
    bool operator==(const ToolCallView&) const = default;
};

// The view as the page reads it: call_id, chat, tool, kind, summary,
// detail, lang, outside, cwd, memory, in this order.
core::OrderedJson tool_call_view_json(const ToolCallView& view);

// ---- runnable requests (Exec is in tools/exec.h) ----

struct ReadFile {
    std::string path;  // resolved
    uint64_t offset = 1;
    uint64_t limit = 0;
    bool operator==(const ReadFile&) const = default;
};
struct WriteFile {
    std::string path;
    std::string content;
    bool operator==(const WriteFile&) const = default;
};
struct EditFile {
    std::string path;
    std::string current;  // the file's text as read at parse time
    std::string updated;  // after the replacement
    uint64_t replacements = 0;
    bool operator==(const EditFile&) const = default;
};
struct ListDir {
    std::string path;
    bool operator==(const ListDir&) const = default;
};
struct Glob {
    std::string path;
    std::string pattern;
    bool operator==(const Glob&) const = default;
};
struct Grep {
    std::string path;
    std::string pattern;
    std::string glob;  // "" when not given
    bool ignore_case = false;
    bool operator==(const Grep&) const = default;
};
struct SaveMemory {
    std::string slug;  // as memory_prepare settled it
    std::string title, description, content;
    bool operator==(const SaveMemory&) const = default;
};
struct ForgetMemory {
    std::string slug;
    bool operator==(const ForgetMemory&) const = default;
};

enum class BrowserAction : uint8_t {
    Open = 0, Screenshot, Click, Type, Press, Scroll, Eval, Text,
    Console, Network, Hover, Select, Wait, Reload, Back, Close,
};
// The action's first word ("open", "type", "network", ...).
std::string_view browser_action_name(BrowserAction action);

// The checked arguments of one browser call.
struct BrowserRequest {
    BrowserAction action = BrowserAction::Open;
    std::string session_key;  // chat id, or "{chat}#{session}"
    std::string url;          // open: the checked address; else ""
    std::string selector;     // trimmed
    std::string text;         // unchanged
    std::string key;          // trimmed
    std::string script;       // unchanged
    std::optional<double> x, y;  // finite
    bool full_page = false;
    std::optional<uint32_t> width, height;  // 100 to 4000
    std::optional<uint64_t> wait_ms;        // <= 30000 for wait, <= 15000 otherwise
    uint64_t timeout = 30;                  // seconds, 5 to 120
    bool operator==(const BrowserRequest&) const = default;
};

using ToolRequest =
    std::variant<Exec, ReadFile, WriteFile, EditFile, ListDir, Glob, Grep, SaveMemory, ForgetMemory, BrowserRequest>;

struct ParsedCall {
    ToolCallView view;
    ToolRequest request;
};

// Checks `call` against the chat's folders and builds its card and request,
// or returns the one English sentence that refuses it. Blocks briefly.
core::Expected<ParsedCall> tools_parse_call(const Call& call, const app::WorkspaceFolders& folders);

// The test command for `folder` from its marker files (Cargo.toml,
// package.json with scripts.test and the lock files, go.mod, Python
// markers, a Makefile with a test target), or nothing. Blocks briefly.
std::optional<std::string> detect_test_command(const std::string& folder);

struct CallSummary {
    std::string summary, detail, lang;
    bool operator==(const CallSummary&) const = default;
};
// The approval-card texts of a browser call; summaries are cut at 160
// characters. Pure.
CallSummary browser_call_summary(const BrowserRequest& request);

// ".quelt-agent/memory/{slug}.md", or "{} points outside the workspace, so
// Quelt Agent will not touch it." when it resolves outside the folders.
core::Expected<std::string> memory_rel_path(const app::WorkspaceFolders& folders, std::string_view slug);

// ---- argument readers: absent keys and values of another type are never
// errors by themselves (only arg_pixels fails, on a value out of range) ----

// The string, or "" for anything else.
std::string arg_string(const core::OrderedJson& args, std::string_view key);
// A non-negative integer, or a string of decimal digits with at most one
// leading "+" that fits in 64 bits.
std::optional<uint64_t> arg_u64(const core::OrderedJson& args, std::string_view key);
// Any number, or a string that parses (after trimming) as a decimal float;
// finite only.
std::optional<double> arg_f64(const core::OrderedJson& args, std::string_view key);
// True only for JSON true.
bool arg_bool(const core::OrderedJson& args, std::string_view key);
// The string elements of an array; nothing when it is not an array.
std::optional<std::vector<std::string>> arg_string_list(const core::OrderedJson& args, std::string_view key);
// arg_u64 limited to 100..4000: "{key} {value} is out of range; use 100 to
// 4000 pixels."
core::Expected<std::optional<uint32_t>> arg_pixels(const core::OrderedJson& args, std::string_view key);

}  // namespace tools
