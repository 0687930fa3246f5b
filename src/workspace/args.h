#pragma once
// Readers of a tool call's arguments. Absent keys and values of another type
// are never errors by themselves (only arg_pixels fails, on a value out of
// range). A key given twice counts with its last value, as the API's own
// reader takes it.
//
// THREAD-SAFETY: pure; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/json.h"

namespace workspace {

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

}  // namespace workspace
