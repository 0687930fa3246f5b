// The main road in the real program: the loopback build under a private
// desktop, a test page on the app origin that links the device, approves a
// shell call and watches its output, and the fake service that hands out the
// call and receives the result.
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/e2e_env.h"
#include "support/fake_api.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeApi;
using testing_support::FakeResponse;

constexpr int kAppPort = 47810;
constexpr int kApiPort = 47811;

const char* kPage = R"(<!doctype html><html><body><script>
const Q = window.__QUELT_INTERNALS__;
function report(kind, data) { fetch('/report/' + kind, {method: 'POST', body: JSON.stringify(data)}); }
Q.listen('agent://call', function (e) {
  report('call-' + e.payload.state, e.payload);
  if (e.payload.state === 'pending')
    Q.invoke('agent_decide', {callId: e.payload.call_id, answer: 'allow'}).then(function (r) { report('decided', r); });
});
Q.listen('agent://output', function (e) { report('output', e.payload); });
Q.invoke('agent_link', {token: ' page-token '}).then(function (info) {
  return Q.invoke('agent_set_mode', {chat: 'chat-e2e', mode: 'ask'}).then(function () { report('linked', info); });
}, function (err) { report('link-failed', err); });
</script></body></html>)";

TEST(MainRoad, LinkApproveRunAndPost) {
    auto* env = testing_support::shared_e2e_env();
    ASSERT_NE(env, nullptr);
    // An unlocked keyring, so linking never waits for a password prompt.
    auto keyring = env->run({"sh", "-c", "printf test | gnome-keyring-daemon --daemonize --unlock --components=secrets"},
                            20s);
    ASSERT_EQ(keyring.status, 0) << keyring.err;

    testing_support::TempDir workspace;
    FakeApi app(kAppPort);
    ASSERT_EQ(app.port(), kAppPort);
    app.set_default("GET", "/", {200, kPage, "text/html"});
    app.set_default("POST", "/report/*", {204, ""});
    FakeApi api(kApiPort);
    ASSERT_EQ(api.port(), kApiPort);
    api.set_default("POST", "/bridge/devices", {201, R"({"device":{"id":"dev-1"},"secret":"dev-secret"})"});
    api.set_default("POST", "/bridge/result", {200, "{}"});
    api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});

    auto program = env->spawn({QUELT_BINARY_DIR "/quelt-agent-loopback"});
    ASSERT_TRUE(program) << program.error();

    ASSERT_TRUE(app.wait_count("POST", "/report/linked", 1, 60s)) << (*program)->stderr_text();
    auto link = api.requests("POST", "/bridge/devices");
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0].header("Authorization"), "Bearer page-token");
    auto info = core::Json::parse(app.requests("POST", "/report/linked")[0].body);
    EXPECT_EQ(info["device"]["id"], "dev-1");

    // The next poll carries a shell call; mode "ask" makes the page approve it.
    ASSERT_TRUE(api.wait_count("GET", "/bridge/poll", 1, 30s));
    EXPECT_EQ(api.requests("GET", "/bridge/poll").back().header("Authorization"), "Bearer dev-secret");
    core::Json call = {{"id", "call-1"},
                       {"tool", "shell"},
                       {"args", {{"command", "echo first; echo second"}}},
                       {"chat", "chat-e2e"},
                       {"workspace", workspace.path()}};
    api.script("GET", "/bridge/poll", {{200, core::Json{{"call", call}}.dump()}});
    api.release_held();

    ASSERT_TRUE(app.wait_count("POST", "/report/call-done", 1, 30s));
    EXPECT_EQ(app.count("POST", "/report/call-pending"), 1u);
    EXPECT_EQ(app.count("POST", "/report/call-running"), 1u);
    std::string streamed;
    for (auto& r : app.requests("POST", "/report/output")) streamed += core::Json::parse(r.body)["chunk"];
    EXPECT_EQ(streamed, "first\nsecond\n");

    ASSERT_TRUE(api.wait_count("POST", "/bridge/result", 1, 30s));
    auto result = core::Json::parse(api.requests("POST", "/bridge/result")[0].body);
    EXPECT_EQ(result["call_id"], "call-1");
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(result["output"], "first\nsecond\n");
    EXPECT_EQ(result["tool"], "shell");
    EXPECT_EQ(result["kind"], "exec");
    api.release_held();
    (*program)->stop();
}

}  // namespace
