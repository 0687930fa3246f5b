#pragma once
// How the browser tool turns what the browser sends back into text: remote
// values (a script's result, a console argument), thrown exceptions and their
// locations; the two readers of a message's parts that every event handler
// shares; and the two text helpers every browser feature shares, the
// character cut and the string literal for built-in scripts.
//
// Pure functions; any thread.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace browser {

// The text of a DevTools remote object: its "value" (a string as it is,
// anything else as compact JSON), else its preview's properties as
// "[name: value, ...]" for arrays and "{...}" otherwise, else its
// description, its unserializable value, or its type. A value that is not an
// object gives "".
std::string browser_describe_value(const nlohmann::json& remote);

// The text of DevTools exception details: the message's first line with
// "Uncaught " put in front unless it already begins so, then its first stack
// frame line ("at ..."), or the location when there is none. Without a
// message: the details' "text" (else "Uncaught exception") and the location.
std::string browser_describe_exception(const nlohmann::json& details);

// " ({url}:{line + 1})", " ({url})" without an integer line, or "" without a
// url.
std::string browser_exception_location(const nlohmann::json& url, const nlohmann::json& line_number);

// The text kept whole when it has at most `max_chars` characters (Unicode
// scalar values), else its first `max_chars` characters followed by " …".
std::string browser_cut_text(std::string_view text, size_t max_chars);

// The member `key` of a part of a DevTools message, or a null value when
// the part is no object or lacks it: messages are read without throwing.
const nlohmann::json& browser_member(const nlohmann::json& object, const char* key);

// The string `value` holds, or `fallback` when it holds no string.
std::string browser_string_or(const nlohmann::json& value, std::string_view fallback);

// The text as a JSON string literal, ready to be placed into a script; "\"\""
// when the text cannot be encoded (invalid UTF-8).
std::string browser_js_string(std::string_view text);

// A number as report texts and scripts write it: the shortest decimal form
// that reads back as the same value, never in exponent notation, without a
// fraction when whole (500, 250.5).
std::string browser_number_text(double value);

}  // namespace browser
