#pragma once
// The tool-call model: the call as the API sends it (ToolCall), the
// approval card the user sees (ToolCallView) and the runnable request of
// each kind (ToolRequest). The parse from the first to the other two is
// tools/parse.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "browser/request.h"
#include "core/expected.h"
#include "core/json.h"
#include "tools/exec.h"
#include "workspace/paths.h"

namespace tools {

// A tool call as the API sends it.
struct ToolCall {
    std::string id;
    std::string tool;
    core::OrderedJson args;  // any value; null when absent
    std::string chat;
    std::string workspace;
    std::string extra;
    bool project = false;
};

// Reads a ToolCall from the API's JSON by the record rules: id and tool
// required strings, args any value, chat/workspace/extra strings (default
// ""), project a boolean (default false). Errors are the record reader's.
core::Expected<ToolCall> read_call(const core::OrderedJson& value);

enum class ToolKind : uint8_t { Read = 0, Write = 1, Exec = 2 };
// "read", "write" or "exec".
std::string_view tool_kind_name(ToolKind kind);

// What the page is shown of one call.
struct ToolCallView {
    std::string call_id;
    std::string chat;
    std::string tool;      // as the call named it
    std::string summary;   // one line
    std::string detail;    // command, diff, memory text, script or typed text; "" when none
    std::string lang;      // "bash", "diff", "markdown", "javascript" or ""
    std::string cwd;       // display form; "." for tools without a folder of their own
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
    std::string within;  // the folder the path was approved inside; empty when outside
    bool operator==(const WriteFile&) const = default;
};
struct EditFile {
    std::string path;
    std::string current;  // the file's text as read at parse time
    std::string updated;  // after the replacement
    uint64_t replacements = 0;
    std::string within;  // as for WriteFile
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

// The requests of the file, search and memory tools, named once: a variant
// of them with `Before` ahead and `After` behind.
template <class... Before>
struct WithFileRequests {
    template <class... After>
    using Variant =
        std::variant<Before..., ReadFile, WriteFile, EditFile, ListDir, Glob, Grep, SaveMemory, ForgetMemory, After...>;
};

// Every kind of request: a command, a file, search or memory tool, a browser call.
using ToolRequest = WithFileRequests<Exec>::Variant<browser::BrowserRequest>;
// The file, search and memory tools' requests alone.
using FileRequest = WithFileRequests<>::Variant<>;

}  // namespace tools
