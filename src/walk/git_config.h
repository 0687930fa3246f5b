#pragma once
// A small reader of git's configuration files: enough for the one key the
// ignore rules need.
//
// THREAD-SAFETY: no state; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace walk {

// The last value of core.excludesFile in the text of one configuration
// file, if any. Pure.
std::optional<std::string> git_config_excludes_file(std::string_view text);

// "~/x" and "~user/x" as git expands them in paths of its configuration;
// other values unchanged, "" when the home folder is unknown. Reads HOME and
// the user database.
std::string git_expand_user_path(const std::string& value);

}  // namespace walk
