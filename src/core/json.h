#pragma once
// JSON values and the record reader shared by every settings file, command
// argument and API body.
//
// A record is read from an object (keys in any order, unknown keys skipped,
// a key given twice is "duplicate field `k`") or from an array holding the
// fields in declaration order. Type mismatches are described in words, e.g.
// "invalid type: string \"x\", expected a boolean".
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/expected.h"

namespace core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that a parse accepts. Deeper text
// fails ("JSON nested deeper than 128 levels") before it is built: the value
// type copies and destroys recursively, and outside text must not choose how
// deep that goes.
inline constexpr size_t MAX_JSON_DEPTH = 128;

// Every parse below is bounded by MAX_JSON_DEPTH.
// Parses text as JSON; keeps duplicate keys out of sight (last wins) — use
// parse_json_strict when a duplicate must be an error.
Expected<Json> parse_json(std::string_view text);
enum class DuplicateKeys { LastWins, Error };
// Parses text keeping key order. With DuplicateKeys::Error a key given twice
// in any object fails with "duplicate field `k`" (settings files and API
// records). Anything but white space after the value fails.
Expected<OrderedJson> parse_json_ordered(std::string_view text, DuplicateKeys dup = DuplicateKeys::LastWins);

// Describes a value as a mismatch message names it: `string "abc"`,
// `integer `5``, `floating point `12.5``, `boolean `true``, `null`, `map`,
// `sequence`.
std::string describe_value(const OrderedJson& v);
std::string describe_value(const Json& v);
// "invalid type: {described}, expected {expected}"
std::string invalid_type(const OrderedJson& v, std::string_view expected);

// Typed readers; `expected` phrases follow "a string", "a boolean", "i64",
// "u64", "a string" etc.
Expected<std::string> read_string(const OrderedJson& v);
Expected<bool> read_bool(const OrderedJson& v);
Expected<int64_t> read_i64(const OrderedJson& v);
Expected<uint64_t> read_u64(const OrderedJson& v);
Expected<double> read_f64(const OrderedJson& v);

// A choice: the name as a string, or an object {"name": null} with exactly
// one member. `what` names the enum in messages ("variant identifier").
Expected<std::string> read_choice(const OrderedJson& v, std::span<const std::string_view> names);

// One field of a record: its key, whether a missing key is an error, and the
// reader that stores the value (called for present keys only).
struct Field {
    std::string_view key;
    std::function<Expected<void>(const OrderedJson&)> read;
    bool required = false;
};

// Reads `v` as a record of `fields`. Missing optional fields keep whatever
// the caller initialised. Errors: "missing field `k`", "duplicate field `k`",
// "invalid type: ..., expected struct {name}", "invalid length {n}, expected
// struct {name} with {m} elements" (too many array elements), and the field
// readers' own texts.
Expected<void> read_record(const OrderedJson& v, std::string_view name, std::span<Field> fields);

// Compact writing; OrderedJson keeps insertion order.
std::string dump_compact(const OrderedJson& v);
// Indented by two spaces.
std::string dump_pretty(const OrderedJson& v);
// Numbers in the shortest round-trip form without exponent (100, 12.5).
std::string format_number(double v);

}  // namespace core
