/*
 * Checks the folders a chat's tool call may use and turns each failure into the text meant for
 * whoever asked. check_folder does the file system work. It first tries one link-free lookup
 * through workspace_plain_path, then falls back to realpath and a folder test. It reports a fault
 * kind and the canonical path, and the public functions only choose the messages and the order of
 * the checks.
 */
#include "workspace/folders.h"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/file_stat.h"
#include "core/system_path.h"
#include "core/text.h"

namespace workspace {

namespace {

// Why a folder check failed; the texts differ by who asks.
enum class FolderFault : uint8_t { None, Missing, NotFolder };

// The result of one check; canonical is filled when the fault is None or NotFolder.
struct CheckedFolder {
    FolderFault fault = FolderFault::None;
    std::string canonical;  // empty when Missing
};

CheckedFolder check_folder(std::string_view text) {
    std::string given(text);
    auto name = core::system_path(given);
    // An empty text, or one that core::system_path gives no name for, counts as missing without
    // touching the disk.
    if (given.empty() || !name) return {FolderFault::Missing, {}};
    // Most folders have no link on their way: one lookup says so, where
    // realpath reads every name and a stat follows.
    if (auto plain = workspace_plain_path(given, PlainKind::Folder)) return {FolderFault::None, std::move(*plain)};
    std::unique_ptr<char, decltype(&std::free)> canonical(realpath(*name, nullptr), &std::free);
    // Every realpath failure reads as Missing, whatever errno says.
    if (!canonical) return {FolderFault::Missing, {}};
    std::string path = canonical.get();
    if (!core::is_directory(path)) return {FolderFault::NotFolder, std::move(path)};
    return {FolderFault::None, std::move(path)};
}

// Called only with a fault. Missing shows the text as given; every other fault is worded as "not a
// folder" and shows the canonical path, made printable.
core::Unexpected workspace_error(const CheckedFolder& checked, std::string_view given) {
    if (checked.fault == FolderFault::Missing)
        return core::fail(fmt::format("The workspace folder {} does not exist on this computer.", given));
    return core::fail(fmt::format("The workspace {} is not a folder.", core::lossy_utf8(checked.canonical)));
}

// Uses PathNames, so empty and "." pieces are skipped and only a whole ".." name counts: "/a/../b"
// has one, "/a/..b" does not.
bool has_dotdot(std::string_view path) {
    PathNames names(path);
    for (std::string_view name; names.next(name);)
        if (name == "..") return true;
    return false;
}

}  // namespace

core::Expected<WorkspaceFolders> workspace_check_folder(std::string_view folder) {
    CheckedFolder checked = check_folder(folder);
    if (checked.fault != FolderFault::None) return workspace_error(checked, folder);
    return WorkspaceFolders{std::move(checked.canonical), {}};
}

core::Expected<WorkspaceFolders> workspace_chat_folders(std::string_view workspace, std::string_view extra_text,
                                                        bool project) {
    // Only a project's text is trimmed for this test. An ordinary workspace is checked as given,
    // and an empty one fails as missing with the generic text.
    if (project && core::trim(workspace).empty())
        return core::fail(
            "This project has no folder yet. Open the project edit screen and choose an existing folder.");
    CheckedFolder root = check_folder(workspace);
    if (project && root.fault == FolderFault::Missing)
        return core::fail(fmt::format("The project folder {} does not exist on this computer. Open the project edit "
                                      "screen and choose an existing folder, then run the chat again.",
                                      workspace));
    // This also covers a project folder that exists but is not a folder.
    if (root.fault != FolderFault::None) return workspace_error(root, workspace);
    WorkspaceFolders folders{std::move(root.canonical), {}};

    std::string_view extra = core::trim(extra_text);
    if (extra.empty()) return folders;
    // Checked before any disk access, so "rel/x" or "/a/../b" fail with the full-path message even
    // when they would resolve.
    if (!extra.starts_with('/') || has_dotdot(extra))
        return core::fail(fmt::format("The extra folder {} must be a full path without '..'.", extra));
    CheckedFolder checked = check_folder(extra);
    if (checked.fault == FolderFault::Missing)
        return core::fail(fmt::format("The extra folder {} of this chat does not exist on this computer. Change or "
                                      "remove the extra folder in the chat settings.",
                                      extra));
    if (checked.fault == FolderFault::NotFolder)
        return core::fail(fmt::format("The extra folder {} is not a folder.", checked.canonical));
    folders.extras = {std::move(checked.canonical)};
    return folders;
}

}  // namespace workspace
