#pragma once
// The export picker: the desktop's native open-file dialog for one zip.
//
// THREAD-SAFETY: chatgpt_pick_export_blocking blocks until the dialog
// closes: blocking pool only (never the main thread, which runs the dialog).
#include <optional>
#include <string>

namespace chatgpt {

inline constexpr const char* PICK_EXPORT_TITLE = "ChatGPT export";
inline constexpr const char* PICK_EXPORT_FILTER = "ChatGPT export (zip)";

// The chosen file's local path (invalid UTF-8 replaced), or none when the
// user cancelled or chose something that is not a local file.
std::optional<std::string> chatgpt_pick_export_blocking();

}  // namespace chatgpt
