// Answers that add up to megabytes, then a quiet spell in which WebKit lets
// go of the script context its messages came with, twice (the second time
// the context it made after the first answers), then more calls and the
// end. The program must neither crash while
// answering, nor when WebKit drops its context, nor at exit.
//
// SHELL_E2E_APP names another build of the test program (the sanitizer
// tree's) to run the same by hand.
#include <string>

#include "shell_app_harness.h"

namespace shell_e2e {
namespace {

struct Load {
    const char* name;
    int count;
    int size;
    int idle_ms;  // past WebKit's ten idle seconds, with room for a busy machine
    bool hold;
};

class BigAnswers : public ShellApp, public ::testing::WithParamInterface<Load> {};

TEST_P(BigAnswers, ThePageGetsThemAllAndTheProgramEndsCleanly) {
    const Load& load = GetParam();
    auto app =
        launch(server->url("/big.html?count=" + std::to_string(load.count) + "&size=" + std::to_string(load.size) +
                           "&idle=" + std::to_string(load.idle_ms) + "&hold=" + (load.hold ? "1" : "0")));
    ASSERT_TRUE(app);

    // Only bounds a failure: 8 MB answers take a while on a busy machine.
    auto report = wait_for(*app, "report", {}, 4 * LIMIT + 2 * std::chrono::milliseconds(load.idle_ms));
    ASSERT_TRUE(report) << app->stderr_text();
    const Json& data = (*report)["data"];
    ASSERT_FALSE(data.contains("error")) << data;
    EXPECT_EQ(data["wrong"], Json::array());
    EXPECT_EQ(data["beside"], true);
    EXPECT_EQ(data["rounds"], 2);
    EXPECT_EQ(data["after"], Json({{"after", true}}));
    EXPECT_EQ(data["failed"], "still fails");
    if (load.hold) {
        EXPECT_EQ(data["released"], 1);
        EXPECT_EQ(data["held"], Json({{"text", "held"}}));
    }

    auto status = app->wait_exit(LIMIT);
    ASSERT_TRUE(status) << app->stderr_text();
    EXPECT_EQ(*status, 0) << app->stderr_text();
    for (const char* fault : {"AddressSanitizer", "runtime error:", "aborting:", "pas panic"})
        EXPECT_EQ(app->stderr_text().find(fault), std::string::npos) << app->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Loads, BigAnswers,
                         ::testing::Values(Load{"ManySmall", 300, 30 * 1024, 20000, false},
                                           Load{"FewHuge", 15, 8 * 1024 * 1024, 15000, false},
                                           Load{"HeldAMinute", 120, 30 * 1024, 30000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace shell_e2e
