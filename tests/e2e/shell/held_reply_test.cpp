// A call the program answers long after it came, while the page goes on
// calling: WebKit lets go of the script context a message came with once
// no message arrived for ten seconds, and makes a new one for the next. The
// late answer must reach the page and must not take the program down.
//
// SHELL_E2E_HELD_ROUNDS and SHELL_E2E_HELD_IDLE_MS make the run longer (by
// hand: a hold of over a minute, many rounds, with SHELL_E2E_APP naming the
// sanitizer build of the test program).
#include <cstdlib>
#include <string>

#include "shell_app_harness.h"

namespace shell_e2e {
namespace {

int from_env(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

TEST_F(ShellApp, ACallAnsweredAfterWebKitReplacedItsContextReachesThePage) {
    const int rounds = from_env("SHELL_E2E_HELD_ROUNDS", 3);
    // Past WebKit's ten idle seconds, with room for a busy machine.
    const int idle_ms = from_env("SHELL_E2E_HELD_IDLE_MS", 12000);
    auto app = launch(server->url("/held.html?rounds=" + std::to_string(rounds) + "&idle=" + std::to_string(idle_ms)));
    ASSERT_TRUE(app);

    auto report = wait_for(*app, "report", {}, rounds * (std::chrono::milliseconds(idle_ms) + LIMIT));
    ASSERT_TRUE(report) << app->stderr_text();
    const Json& data = (*report)["data"];
    ASSERT_FALSE(data.contains("error")) << data;
    ASSERT_EQ(data["rounds"].size(), size_t(rounds)) << data;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const Json& r = data["rounds"][size_t(round)];
        EXPECT_EQ(r["answer"], Json({{"round", round}, {"text", "held " + std::to_string(round)}}));
        EXPECT_EQ(r["released"], 1);
        EXPECT_EQ(r["beside"], true);
        EXPECT_GE(r["ms"].get<int>(), idle_ms);
    }

    // The page quits the program: it ends by itself, cleanly.
    auto status = app->wait_exit(LIMIT);
    ASSERT_TRUE(status) << app->stderr_text();
    EXPECT_EQ(*status, 0) << app->stderr_text();
    for (const char* fault : {"AddressSanitizer", "runtime error:", "aborting:"})
        EXPECT_EQ(app->stderr_text().find(fault), std::string::npos) << app->stderr_text();
}

}  // namespace
}  // namespace shell_e2e
