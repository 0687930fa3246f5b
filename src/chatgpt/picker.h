#pragma once
// The export picker: the desktop's native open-file dialog for one zip.
//
// THREAD-SAFETY: both functions block until the dialog
// closes: blocking pool only (never the main thread, which runs the dialog).
#include <optional>
#include <string>

#include "core/json.h"

namespace chatgpt {

inline constexpr const char* PICK_EXPORT_TITLE = "ChatGPT export";
inline constexpr const char* PICK_EXPORT_FILTER = "ChatGPT export (zip)";

// The chosen file's local path (invalid UTF-8 replaced), or none when the
// user cancelled or chose something that is not a local file.
std::optional<std::string> chatgpt_pick_export_blocking();

// The page command's answer: the dialog run on the blocking pool and waited
// for; the path as text, or null when cancelled or when the dialog task
// failed. Never an error. Blocks (any thread but the main one).
core::OrderedJson chatgpt_pick_export();

}  // namespace chatgpt
