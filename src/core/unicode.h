#pragma once
// Unicode properties and case mapping from ICU (the Unicode tables, not the
// C library's locale).
#include <string>
#include <string_view>

namespace core::unicode {

// Full lower-casing (as Unicode's toLowercase, locale-independent).
std::string to_lower(std::string_view utf8);
char32_t simple_lower(char32_t cp);
bool is_alphabetic(char32_t cp);
bool is_white_space(char32_t cp);
// Unicode letters (L*) or numbers (N*).
bool is_alphanumeric(char32_t cp);
bool is_numeric(char32_t cp);
bool is_control(char32_t cp);

}  // namespace core::unicode
