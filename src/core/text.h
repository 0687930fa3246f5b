#pragma once
// Text helpers shared by every subsystem.
#include <string>
#include <string_view>

namespace core {

// Decodes bytes as UTF-8, putting U+FFFD in place of every invalid sequence
// (maximal-subpart rule, as WHATWG and most decoders do).
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// "{description} (os error {n})", e.g. "No such file or directory (os error 2)".
std::string os_error(int errnum);
// os_error(errno) at the point of the call.
std::string last_os_error();

// Trims Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// ASCII-only white space trim (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view text);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
// Invalid input yields U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t cp);

bool starts_with_ci(std::string_view text, std::string_view prefix);  // ASCII case
std::string ascii_lower(std::string_view text);

}  // namespace core
