/*
 * Turns a path argument into a cleaned, resolved absolute path and records whether that path lies
 * inside the chat's workspace folders.
 */
#include "tools/paths.h"

#include "core/text.h"

namespace tools {

ResolvedPath tools_resolve_path(const app::WorkspaceFolders& folders, std::string_view text) {
    std::string_view trimmed = core::trim(text);
    std::string absolute;
    if (trimmed.empty() || trimmed == ".") {
        absolute = folders.root;
    } else if (trimmed.front() == '/') {
        absolute = std::string(trimmed);
    } else {
        // Taken literally: "~", "$VAR" and "\" are ordinary characters here.
        absolute = folders.root;
        // A separator is added only when the root lacks one, so a root of "/" joined with "src"
        // gives "/src".
        if (absolute.empty() || absolute.back() != '/') absolute.push_back('/');
        absolute.append(trimmed);
    }
    ResolvedPath out;
    out.path = app::workspace_resolve_path(app::workspace_clean_path(absolute));
    out.inside = app::workspace_contains(folders, out.path);
    return out;
}

}  // namespace tools
