#include "workspace/resolve.h"

#include <fmt/format.h>

#include "core/text.h"

namespace workspace {

ResolvedPath tools_resolve_path(const workspace::WorkspaceFolders& folders, std::string_view text) {
    std::string_view trimmed = core::trim(text);
    std::string absolute;
    if (trimmed.empty() || trimmed == ".") {
        absolute = folders.root;
    } else if (trimmed.front() == '/') {
        absolute = std::string(trimmed);
    } else {
        // Taken literally: "~", "$VAR" and "\" are ordinary characters here.
        absolute = folders.root;
        if (absolute.empty() || absolute.back() != '/') absolute.push_back('/');
        absolute.append(trimmed);
    }
    ResolvedPath out;
    std::string cleaned = workspace::workspace_clean_path(absolute);
    auto resolved = workspace::workspace_resolve_path(cleaned);
    if (!resolved) {
        out.path = std::move(cleaned);
        out.problem = fmt::format("Cannot follow {}; it counts as outside the workspace.", resolved.error());
        return out;
    }
    out.path = std::move(*resolved);
    out.inside = workspace::workspace_contains(folders, out.path);
    return out;
}

}  // namespace workspace
