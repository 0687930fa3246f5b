#pragma once
// The folders a chat's tool call may use: its workspace (or project) folder
// and its one extra folder, checked when the call arrives, and the workspace
// once more before a file tool runs when the call waited for approval (it
// may have gone meanwhile).
//
// THREAD-SAFETY: no state; any thread. Each function reads the file system
// and blocks briefly.
#include <string>
#include <string_view>

#include "core/expected.h"
#include "workspace/paths.h"

namespace workspace {

// Canonicalises `folder` (given exactly as received) and requires a folder.
// Errors: "The workspace folder {} does not exist on this computer." (the
// text as given), "The workspace {} is not a folder." (canonical path).
core::Expected<WorkspaceFolders> workspace_check_folder(std::string_view folder);

// The folders of one call: the workspace as workspace_check_folder takes it,
// and the extra folder (trimmed; "" for none), which must be a full path
// without ".." that names a folder. A project's folder must be given and
// exist; its errors tell the user where to choose it. Errors, in this order:
// "This project has no folder yet. Open the project edit screen and choose
// an existing folder.", "The project folder {} does not exist on this
// computer. Open the project edit screen and choose an existing folder, then
// run the chat again.", workspace_check_folder's, "The extra folder {} must
// be a full path without '..'.", "The extra folder {} of this chat does not
// exist on this computer. Change or remove the extra folder in the chat
// settings.", "The extra folder {} is not a folder." (canonical path).
core::Expected<WorkspaceFolders> workspace_chat_folders(std::string_view workspace, std::string_view extra,
                                                        bool project);

}  // namespace workspace
