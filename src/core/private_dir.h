#pragma once
// The per-user fallback folder "quelt-agent" in the shared temporary folder,
// used for the settings files and the icon when the proper folders cannot
// be named. Another local user can reach the temporary folder, so it is
// trusted only as a real folder (not a link) of ours that nobody else may
// write to, whichever file lives in it.
//
// THREAD-SAFETY: free functions; any thread.
#include <string>

#include "core/expected.h"

namespace core {

// temp_dir() joined with "quelt-agent".
std::string fallback_dir();
// True when `dir` names the fallback folder.
bool is_fallback_dir(const std::string& dir);
// True when `dir` is a real folder (not a link) owned by this user that
// nobody else may write to.
bool is_private_dir(const std::string& dir);
// Whether a settings file in `dir` may be read: any folder but the fallback,
// which must be private. Blocks.
bool settings_dir_trusted(const std::string& dir);
// Makes `dir` ready to hold a settings file: the fallback is made private
// (ensure_private_dir, which fails for a folder of another user or a link),
// any other folder is created with its parents. Blocks.
Expected<void> prepare_settings_dir(const std::string& dir);

}  // namespace core
