/*
 * Reads what the relay sends and writes what goes back: request headers, argument objects, answer
 * envelopes, grant lines and error texts. parse_request tries a reader for the exact header shape
 * the page API writes and falls back to the JSON parser for anything else; leading_request_id
 * recovers an id from a refused header so its error can still be addressed. All JSON written
 * passes through to_json_text, which replaces invalid UTF-8 rather than throwing.
 */
#include "shell/protocol.h"

#include <fmt/format.h>

namespace shell::detail {

namespace {

// Objects never arrive here from parse_args, and null there becomes an empty object, so both would
// read as "another value".
const char* kind_of(const core::OrderedJson& v) {
    switch (v.type()) {
        case core::OrderedJson::value_t::array: return "an array";
        case core::OrderedJson::value_t::string: return "a string";
        case core::OrderedJson::value_t::boolean: return "a boolean";
        case core::OrderedJson::value_t::number_integer:
        case core::OrderedJson::value_t::number_unsigned:
        case core::OrderedJson::value_t::number_float: return "a number";
        default: return "another value";
    }
}

// The header exactly as the page's API writes it, `{"id":N,"cmd":"name"}`
// with an optional `,"bytes":B`, a plain-ASCII name and nothing else, read
// without the JSON parser: every page command pays for this. Anything
// else, nothing, and the parser decides.
std::optional<Request> read_plain_header(std::string_view h) {
    // Consumes `s` only on an exact match at the front, so each literal piece must come in this
    // order with no spaces.
    auto take = [&h](std::string_view s) {
        if (!h.starts_with(s)) return false;
        h.remove_prefix(s.size());
        return true;
    };
    Request r;
    if (!take("{\"id\":")) return std::nullopt;
    // Example: {"id":42,"cmd":"x"} counts 2 digits and gives id 42; 007 is refused for its leading
    // zero, and 19 or more digits send the header to the parser.
    size_t digits = 0;
    while (digits < h.size() && h[digits] >= '0' && h[digits] <= '9') ++digits;
    // Up to 18 digits always fit; a leading zero is not JSON.
    if (digits == 0 || digits > 18 || (digits > 1 && h[0] == '0')) return std::nullopt;
    for (size_t i = 0; i < digits; ++i) r.id = r.id * 10 + (h[i] - '0');
    h.remove_prefix(digits);
    if (!take(",\"cmd\":\"")) return std::nullopt;
    size_t end = 0;
    // The name ends at the first quote; a control character, non-ASCII byte or backslash hands the
    // header to the parser, which decodes escapes.
    for (; end < h.size() && h[end] != '"'; ++end)
        if (h[end] < 0x20 || h[end] > 0x7e || h[end] == '\\') return std::nullopt;
    if (end == h.size()) return std::nullopt;
    r.command = std::string(h.substr(0, end));
    h.remove_prefix(end + 1);
    // Only a literal true or false is taken; any other value or field leaves text before the brace
    // and the parser decides.
    if (take(",\"bytes\":true"))
        r.bytes = true;
    else
        (void)take(",\"bytes\":false");
    if (h != "}") return std::nullopt;
    return r;
}

}  // namespace

core::Expected<Request> parse_request(std::string_view text) {
    size_t nl = text.find('\n');
    // No line feed, or a header longer than MAX_HEADER_BYTES, is refused before any parsing.
    if (nl == std::string_view::npos || nl > MAX_HEADER_BYTES) return core::fail("invalid command request");
    if (auto plain = read_plain_header(text.substr(0, nl))) {
        plain->args_text = text.substr(nl + 1);
        return *std::move(plain);
    }
    // The checks below keep the fast reader's rules with the parser's freedom of spacing, order
    // and escapes: a non-negative id no larger than INT64_MAX, a string cmd, and a boolean bytes
    // when present.
    auto header = core::parse_json(text.substr(0, nl));
    if (!header || !header->is_object()) return core::fail("invalid command request");
    Request r;
    auto id = header->find("id");
    if (id == header->end() || !(id->is_number_unsigned() || (id->is_number_integer() && id->get<int64_t>() >= 0)))
        return core::fail("invalid command request");
    // Reading such a value as int64_t below would not keep it, so it is refused here.
    if (id->is_number_unsigned() && id->get<uint64_t>() > uint64_t(INT64_MAX))
        return core::fail("invalid command request");
    r.id = id->get<int64_t>();
    auto cmd = header->find("cmd");
    if (cmd == header->end() || !cmd->is_string()) return core::fail("invalid command request");
    r.command = cmd->get<std::string>();
    auto bytes = header->find("bytes");
    if (bytes != header->end()) {
        if (!bytes->is_boolean()) return core::fail("invalid command request");
        r.bytes = bytes->get<bool>();
    }
    r.args_text = text.substr(nl + 1);
    return r;
}

std::optional<int64_t> leading_request_id(std::string_view text) {
    constexpr std::string_view START = "{\"id\":";
    if (!text.starts_with(START)) return std::nullopt;
    text.remove_prefix(START.size());
    int64_t id = 0;
    size_t digits = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        if (digits == 18) return std::nullopt;  // past what the relay counts to
        id = id * 10 + (text[digits] - '0');
    }
    // The digits must be followed by a comma: {"id":12, gives 12, while {"id":12} gives nothing.
    if (digits == 0 || digits >= text.size() || text[digits] != ',') return std::nullopt;
    return id;
}

core::Expected<core::OrderedJson> parse_args(const Request& request) {
    // Checked before the shortcuts below, so an oversized text fails even with the bytes flag set.
    if (request.args_text.size() > MAX_ARGS_BYTES)
        return core::fail(too_large_text(request.command, request.args_text.size()));
    // What the page's API sends for no arguments.
    if (request.bytes || request.args_text == "{}") return core::OrderedJson::object();
    auto args = core::parse_json_ordered(request.args_text);
    if (!args) return core::fail(bad_json_text(request.command));
    if (args->is_null()) return core::OrderedJson::object();
    if (!args->is_object()) return core::fail(not_object_text(request.command, *args));
    return args;
}

std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }
std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }
std::string dropped_text(std::string_view command) { return fmt::format("Command {} was dropped", command); }

std::string too_large_text(std::string_view command, size_t size) {
    return fmt::format("Command {} arguments are too large: {} bytes, at most {} bytes", command, size, MAX_ARGS_BYTES);
}

std::string not_object_text(std::string_view command, const core::OrderedJson& args) {
    return fmt::format("Command {} expects its arguments as a JSON object, not {}", command, kind_of(args));
}

std::string bad_json_text(std::string_view command) {
    return fmt::format("Command {} arguments are not valid JSON", command);
}

std::string to_json_text(const core::OrderedJson& value) {
    // Indent -1 gives compact output and ASCII is not forced; replace mode keeps invalid UTF-8
    // from throwing.
    return value.dump(-1, ' ', false, core::OrderedJson::error_handler_t::replace);
}

namespace {

// An unreadable id is written as null; the page API drops answers whose id is not a number.
std::string id_text(std::optional<int64_t> id) { return id ? std::to_string(*id) : std::string("null"); }

}  // namespace

std::string envelope_ok(std::optional<int64_t> id, const core::OrderedJson& value) {
    return fmt::format("{{\"id\":{},\"ok\":true,\"value\":{}}}", id_text(id), to_json_text(value));
}

std::string envelope_error(std::optional<int64_t> id, std::string_view error) {
    return fmt::format("{{\"id\":{},\"ok\":false,\"error\":{}}}", id_text(id),
                       to_json_text(core::OrderedJson(std::string(error))));
}

// Example: (true, "tick", 7) gives +["tick",7] and a line feed; the relay reads the pair up to the
// line feed and passes what follows on as the answer.
std::string subscription_line(bool add, std::string_view event, int64_t listener_id) {
    core::OrderedJson pair = core::OrderedJson::array({std::string(event), listener_id});
    return fmt::format("{}{}\n", add ? '+' : '-', to_json_text(pair));
}

}  // namespace shell::detail
