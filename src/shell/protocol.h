#pragma once
// The wire format between the page's relay and the program, and the
// bridge's own error texts. Pure functions: no GTK here.
//
// A request is one string: a header line `{"id":N,"cmd":"name"}` (plus
// `"bytes":true` for a raw-bytes payload), a line feed, then the arguments
// as JSON text. An answer is an envelope `{"id":N,"ok":true,"value":V}` or
// `{"id":N,"ok":false,"error":"text"}`; answers to a granted listen or
// unlisten carry a control line first (see subscription_line).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/json.h"

namespace shell::detail {

// Longest argument text a call may carry.
inline constexpr size_t MAX_ARGS_BYTES = 4 * 1024 * 1024;
// Longest header line. As roomy as the arguments: a page that sends an
// over-long command name must still get its answer by id (the access check
// refuses the name), or its promise never settles.
inline constexpr size_t MAX_HEADER_BYTES = MAX_ARGS_BYTES;

struct Request {
    int64_t id = 0;
    std::string command;
    bool bytes = false;
    std::string_view args_text;  // points into the parsed text
};

// Reads the header of `text`. Errors name no command: the request cannot
// be answered by id, or has no usable name.
core::Expected<Request> parse_request(std::string_view text);
// The id of a request that parse_request refused, read from the start the
// relay always writes (`{"id":N,`), so that even a header past every bound
// is answered by its id; nothing when the text does not start so.
std::optional<int64_t> leading_request_id(std::string_view text);

// The arguments of a request: a JSON object. null (or nothing) is an empty
// object; anything else fails with the texts below. Raw-bytes payloads give
// an empty object.
core::Expected<core::OrderedJson> parse_args(const Request& request);

std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);
std::string dropped_text(std::string_view command);
std::string too_large_text(std::string_view command, size_t size);
std::string not_object_text(std::string_view command, const core::OrderedJson& args);
std::string bad_json_text(std::string_view command);

// Envelopes. `id` nullopt writes null (a request whose id could not be read).
std::string envelope_ok(std::optional<int64_t> id, const core::OrderedJson& value);
std::string envelope_error(std::optional<int64_t> id, std::string_view error);

// Compact JSON that never throws: invalid UTF-8 becomes U+FFFD.
std::string to_json_text(const core::OrderedJson& value);

// The relay keeps per page which events the program granted. A control line
// "+[event,id]\n" (granted listen) or "-[event,id]\n" (unlisten) precedes
// such answers; plain answers start with "{".
std::string subscription_line(bool add, std::string_view event, int64_t listener_id);

}  // namespace shell::detail
