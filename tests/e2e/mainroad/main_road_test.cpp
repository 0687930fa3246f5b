// The main road in the real program: the loopback build under a private
// desktop, a test page on the app origin that links the device, approves a
// shell call and watches its output, and the fake service that hands out the
// call and receives the result.
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/loopback_program.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(MainRoad, LinkApproveRunAndPost) {
    testing_support::TempDir workspace;
    testing_support::LoopbackProgram loopback(testing_support::linking_page(" page-token "));
    auto& app = loopback.app;
    auto& api = loopback.api;
    ASSERT_TRUE(loopback.start_linked());
    auto link = api.requests("POST", "/bridge/devices");
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0].header("Authorization"), "Bearer page-token");
    auto info = core::Json::parse(app.requests("POST", "/report/linked")[0].body);
    EXPECT_EQ(info["device"]["id"], "dev-1");

    // The poll carries a shell call; mode "ask" makes the page approve it.
    EXPECT_EQ(api.requests("GET", "/bridge/poll").back().header("Authorization"), "Bearer dev-secret");
    // The call's limit at its most: a loaded machine may take minutes to start
    // the shell.
    loopback.hand_out("call-1", "shell", {{"command", "echo first; echo second"}, {"timeout", 1800}}, workspace.path());

    ASSERT_TRUE(app.wait_count("POST", "/report/call-done", 1, testing_support::kWaitLimit));
    EXPECT_EQ(app.count("POST", "/report/call-pending"), 1u);
    EXPECT_EQ(app.count("POST", "/report/call-running"), 1u);
    std::string streamed;
    for (auto& r : app.requests("POST", "/report/output")) streamed += core::Json::parse(r.body)["chunk"];
    EXPECT_EQ(streamed, "first\nsecond\n");

    ASSERT_TRUE(api.wait_count("POST", "/bridge/result", 1, testing_support::kWaitLimit));
    auto result = core::Json::parse(api.requests("POST", "/bridge/result")[0].body);
    EXPECT_EQ(result["call_id"], "call-1");
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(result["output"], "first\nsecond\n");
    EXPECT_EQ(result["tool"], "shell");
    EXPECT_EQ(result["kind"], "exec");
}

}  // namespace
