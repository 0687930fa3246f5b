#pragma once
// The one-line summary on the approval card of a tool call.
//
// THREAD-SAFETY: pure; any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace workspace {

inline constexpr std::string_view SUMMARY_CUT_MARKER = " \u2026";

// The first non-blank line of `text`, trimmed and cut to `n` characters,
// followed by " …" when it was longer or the trimmed text has more lines.
std::string summary_line(std::string_view text, size_t n);

}  // namespace workspace
