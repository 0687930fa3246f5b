/*
 * Chooses the user's config, data or cache folder by the XDG rule. user_dir reads the kind's
 * variable from the environment and the home folder, and user_dir_from makes the choice, so the
 * choice can be exercised without the process environment.
 */
#include "core/user_dirs.h"

#include <cstdlib>

#include "core/fs.h"

namespace core {

namespace {

struct Rule {
    const char* variable;
    const char* below_home;
};

Rule rule_of(UserDir kind) {
    switch (kind) {
        case UserDir::Config: return {"XDG_CONFIG_HOME", "/.config"};
        case UserDir::Data: return {"XDG_DATA_HOME", "/.local/share"};
        case UserDir::Cache: return {"XDG_CACHE_HOME", "/.cache"};
    }
    // Reached only when kind holds a value outside the three enumerators; it falls back to the
    // config rule.
    return {"XDG_CONFIG_HOME", "/.config"};
}

}  // namespace

std::optional<std::string> user_dir_from(UserDir kind, const std::optional<std::string>& value,
                                         const std::string& home) {
    // The variable wins only when it is absolute. With XDG_DATA_HOME unset and home "/home/u", the
    // result is "/home/u/.local/share".
    if (value && value->starts_with('/')) return *value;
    if (home.empty()) return std::nullopt;
    return home + rule_of(kind).below_home;
}

std::optional<std::string> user_dir(UserDir kind) {
    std::optional<std::string> value;
    if (const char* v = std::getenv(rule_of(kind).variable)) value = v;
    return user_dir_from(kind, value, home_dir());
}

}  // namespace core
