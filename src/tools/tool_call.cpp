// The tool-call record the API sends and the approval card's JSON.
#include <array>

#include "tools/tool_call.h"

namespace tools {

using core::OrderedJson;

core::Expected<ToolCall> read_call(const OrderedJson& value) {
    ToolCall call;
    // str(x) makes a field reader that stores a string in x; x is a member of `call`, which
    // outlives every reader.
    auto str = [](std::string& out) {
        return [&out](const OrderedJson& v) -> core::Expected<void> {
            out = TRY(core::read_string(v));
            return core::ok();
        };
    };
    // A third value of true marks the field as required: id and tool.
    std::array<core::Field, 7> fields = {{
        {"id", str(call.id), true},
        {"tool", str(call.tool), true},
        {"args",
         [&call](const OrderedJson& v) -> core::Expected<void> {
             // args keeps the JSON as given, of any type.
             call.args = v;
             return core::ok();
         }},
        {"chat", str(call.chat)},
        {"workspace", str(call.workspace)},
        {"extra", str(call.extra)},
        {"project",
         [&call](const OrderedJson& v) -> core::Expected<void> {
             // TRY returns the read error, so a project that is not a boolean fails the whole
             // call.
             call.project = TRY(core::read_bool(v));
             return core::ok();
         }},
    }};
    TRY(core::read_record(value, "Call", fields));
    return call;
}

std::string_view tool_kind_name(ToolKind kind) {
    switch (kind) {
        case ToolKind::Read: return "read";
        case ToolKind::Write: return "write";
        case ToolKind::Exec: return "exec";
    }
    // Reached only by a value outside the enum, which reads as "read".
    return "read";
}

OrderedJson tool_call_view_json(const ToolCallView& view) {
    OrderedJson j = OrderedJson::object();
    // Insertion order is the output order, so moving a line here reorders the page's JSON.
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

}  // namespace tools
