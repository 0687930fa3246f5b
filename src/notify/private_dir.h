#pragma once
// The per-user fallback folder "quelt-agent" in the shared temporary folder,
// used for settings and the icon when the proper folders cannot be named.
#include <string>

namespace notify {

// temp_dir() joined with "quelt-agent".
std::string fallback_dir();
// True when `dir` names the fallback folder.
bool is_fallback_dir(const std::string& dir);
// True when `dir` is a real folder (not a link) owned by this user that
// nobody else may write to.
bool is_private_dir(const std::string& dir);

}  // namespace notify
