// The XDG rule of the user's base folders, one table for the three kinds,
// and the environment each kind reads.
#include <gtest/gtest.h>

#include "core/user_dirs.h"
#include "support/scoped_env.h"

namespace {

using core::UserDir;

// Each case hands user_dir_from a kind, the value of that kind's variable (nullopt when unset) and
// a home folder. The variable wins only when it is absolute and non-empty; otherwise the kind's
// own suffix goes under home, and with neither a usable variable nor a home the answer is nullopt.
TEST(UserDirs, XdgRule) {
    struct Case {
        const char* name;
        UserDir kind;
        std::optional<std::string> value;
        std::string home;
        std::optional<std::string> dir;
    } cases[] = {
        {"config from home", UserDir::Config, std::nullopt, "/home/u", "/home/u/.config"},
        {"data from home", UserDir::Data, std::nullopt, "/home/u", "/home/u/.local/share"},
        {"cache from home", UserDir::Cache, std::nullopt, "/home/u", "/home/u/.cache"},
        {"absolute variable", UserDir::Data, "/x/data", "/home/u", "/x/data"},
        {"absolute variable, no home", UserDir::Cache, "/x/cache", "", "/x/cache"},
        {"relative variable is ignored", UserDir::Data, "data", "/home/u", "/home/u/.local/share"},
        {"empty variable is ignored", UserDir::Config, "", "/home/u", "/home/u/.config"},
        {"neither", UserDir::Config, "cfg", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::user_dir_from(c.kind, c.value, c.home), c.dir);
    }
}

// ScopedEnv sets each variable for this test only. The cache variable is relative, so Cache falls
// back to HOME plus ".cache" while Config and Data take their absolute values, which shows each
// kind reads its own variable.
TEST(UserDirs, EachKindReadsItsOwnVariable) {
    testing_support::ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
    testing_support::ScopedEnv data("XDG_DATA_HOME", "/x/data");
    testing_support::ScopedEnv cache("XDG_CACHE_HOME", "relative");
    testing_support::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(core::user_dir(UserDir::Config), "/x/config");
    EXPECT_EQ(core::user_dir(UserDir::Data), "/x/data");
    EXPECT_EQ(core::user_dir(UserDir::Cache), "/home/someone/.cache");
}

}  // namespace
