#pragma once
// The user's base folders by the XDG rule: the variable when it holds an
// absolute path (a relative or empty one is ignored), else the usual place
// below the home folder.
//
// THREAD-SAFETY: free functions; any thread. Reads the environment.
#include <optional>
#include <string>

namespace core {

enum class UserDir {
    Config,  // XDG_CONFIG_HOME, else <home>/.config
    Data,    // XDG_DATA_HOME, else <home>/.local/share
    Cache,   // XDG_CACHE_HOME, else <home>/.cache
};

// The folder from the variable's value and the home folder (empty: none);
// nothing when neither names one.
std::optional<std::string> user_dir_from(UserDir kind, const std::optional<std::string>& value,
                                         const std::string& home);
// The same from this process's environment and home_dir().
std::optional<std::string> user_dir(UserDir kind);

}  // namespace core
