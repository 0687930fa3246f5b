// The real program on the private desktop: one instance per session.
#include <gtest/gtest.h>

#include "support/e2e_env.h"
#include "support/temp_dir.h"

namespace {

using testing_support::E2eEnv;
using testing_support::SpawnOptions;

const std::string PROGRAM = QUELT_BINARY_DIR "/quelt-agent-loopback";

// A fast login shell keeps the PATH probe short.
SpawnOptions program_options() {
    SpawnOptions options;
    options.env["SHELL"] = "/bin/sh";
    return options;
}

std::vector<std::string> windows_named(E2eEnv& env, const std::string& title, bool visible_only = false) {
    std::vector<std::string> args;
    if (visible_only) args.push_back("--onlyvisible");
    args.insert(args.end(), {"--name", "^" + title + "$"});
    return env.find_windows(args);
}

bool hidden(E2eEnv& env, const std::string& wid) {
    auto state = env.run({"xprop", "-id", wid, "_NET_WM_STATE"}, testing_support::kWaitLimit);
    return !state.out.empty() && state.out[0].find("_NET_WM_STATE_HIDDEN") != std::string::npos;
}

std::string active_window(E2eEnv& env) {
    auto active = env.run({"xdotool", "getactivewindow"}, testing_support::kWaitLimit);
    return active.out.empty() ? "" : active.out[0];
}

TEST(SingleInstance, SecondLaunchBringsTheMinimizedMainWindowBack) {
    E2eEnv* env = testing_support::shared_e2e_env();
    ASSERT_NE(env, nullptr);
    auto first = env->spawn({PROGRAM}, program_options());
    ASSERT_TRUE(first) << first.error();

    std::string wid;
    ASSERT_TRUE(testing_support::wait_for([&] {
        // Mapped: a window that is named but not yet shown ignores the
        // request to minimise it.
        auto ids = windows_named(*env, "Quelt Agent", true);
        if (!ids.empty()) wid = ids.back();
        return !wid.empty() || !(*first)->running();
    }));
    ASSERT_FALSE(wid.empty()) << (*first)->stderr_text();

    // Asked again while it is not hidden: on a busy desktop the first
    // request can reach the window manager before it manages the window.
    std::string minimize_error;
    ASSERT_TRUE(testing_support::wait_for([&] {
        if (hidden(*env, wid)) return true;
        auto minimize = env->run({"xdotool", "windowminimize", wid}, testing_support::kWaitLimit);
        if (minimize.status != 0) minimize_error = minimize.err;
        return hidden(*env, wid);
    })) << minimize_error;

    auto second = env->run({PROGRAM}, testing_support::kWaitLimit, program_options());
    EXPECT_EQ(second.status, std::optional<int>(0)) << second.err;

    EXPECT_TRUE(testing_support::wait_for([&] { return !hidden(*env, wid) && active_window(*env) == wid; },
                                          testing_support::kWaitLimit));
    EXPECT_EQ(windows_named(*env, "Quelt Agent").size(), 1u);
    EXPECT_TRUE((*first)->running());
}

}  // namespace
