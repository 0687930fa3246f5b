// The export picker through the shell's native file chooser.
#include "chatgpt/picker.h"

#include <exception>

#include "core/runtime.h"
#include "core/text.h"
#include "shell/shell.h"

namespace chatgpt {

std::optional<std::string> chatgpt_pick_export_blocking() {
    // The shell answers only local paths; a remote choice comes back as none.
    auto chosen = shell::pick_file(PICK_EXPORT_TITLE, {{PICK_EXPORT_FILTER, {"zip"}}});
    if (!chosen) return std::nullopt;
    return core::lossy_utf8(*chosen);
}

core::OrderedJson chatgpt_pick_export() {
    // A failed dialog task answers like a cancelled dialog.
    auto chosen = core::run_on_pool([] { return chatgpt_pick_export_blocking(); });
    if (chosen && *chosen) return core::OrderedJson(**chosen);
    return core::OrderedJson(nullptr);
}

}  // namespace chatgpt
