// The import in the real program: the page on the app origin invokes
// chatgpt_import on a small export made by zip, watches the
// "chatgpt-import" events and receives the fake service's start reply.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/e2e_env.h"
#include "support/loopback_program.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The page keeps the events and reports them with the answer in one
// request, so their order is the order the page saw.
std::string page(const std::string& path) {
    // The page starts listening before it invokes, so no progress event is lost. The path is
    // written as a JSON string so a space or quote stays a valid script literal. Doubled braces
    // are fmt escapes.
    return fmt::format(R"(<!doctype html><html><body><script>
const Q = window.__QUELT_INTERNALS__;
const events = [];
function report(kind, data) {{ fetch('/report/' + kind, {{method: 'POST', body: JSON.stringify(data)}}); }}
Q.listen('chatgpt-import', function (e) {{ events.push(e.payload); }}).then(function () {{
  return Q.invoke('chatgpt_import', {{path: {}, token: 'page-token'}});
}}).then(function (answer) {{ report('done', {{answer: answer, events: events}}); }},
        function (err) {{ report('failed', {{error: String(err), events: events}}); }});
</script></body></html>)",
                       core::Json(path).dump());
}

TEST(ChatgptImport, PageImportsAnExportAndWatchesIt) {
    auto* env = testing_support::shared_e2e_env();
    ASSERT_NE(env, nullptr);

    testing_support::TempDir dir;
    // Two conversations, one keyed by "id" and the other by "conversation_id"; the test then
    // expects two parts.
    dir.write("export/conversations.json",
              R"([{"id":"c1","title":"one","mapping":{}},{"conversation_id":"c2","mapping":{"a":{}}}])");
    dir.write("export/memory.json", R"({"memories":["tea"]})");
    // The archive name contains a space, which must reach the create request unchanged as
    // "filename".
    auto zipped =
        env->run({"zip", "-q", "-r", dir / "my export.zip", "."}, testing_support::kWaitLimit, {dir / "export", {}});
    ASSERT_EQ(zipped.status, 0) << zipped.err;

    testing_support::LoopbackProgram loopback(page(dir / "my export.zip"));
    auto& app = loopback.app;
    auto& api = loopback.api;
    // The create reply gives import 41 with an empty "have" list, so both parts must be uploaded.
    api.set_default("POST", "/imports/chatgpt", {200, R"({"import":{"id":41,"have":[]}})"});
    api.set_default("PUT", "/imports/chatgpt/41/parts/*", {200, "{}"});
    api.set_default("POST", "/imports/chatgpt/41/start", {202, R"({"status":"queued","parts":2})"});

    ASSERT_TRUE(loopback.start());
    // Waits for any report, done or failed; a failed report's body is printed before the test
    // reads the done report.
    ASSERT_TRUE(app.wait_count("POST", "/report/*", 1, testing_support::kWaitLimit))
        << loopback.program().stderr_text();
    ASSERT_EQ(app.count("POST", "/report/failed"), 0u) << app.requests("POST", "/report/failed")[0].body;
    auto report = core::Json::parse(app.requests("POST", "/report/done").at(0).body);

    EXPECT_EQ(report["answer"], core::Json::parse(R"({"status":"queued","parts":2})"));
    auto parts = api.requests("PUT", "/imports/chatgpt/41/parts/*");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].path, "/imports/chatgpt/41/parts/0");
    EXPECT_EQ(parts[1].path, "/imports/chatgpt/41/parts/1");
    auto create = api.requests("POST", "/imports/chatgpt");
    ASSERT_EQ(create.size(), 1u);
    // The token the page passes to invoke becomes the Bearer token on the create request.
    EXPECT_EQ(create[0].header("Authorization"), "Bearer page-token");
    auto body = core::Json::parse(create[0].body);
    EXPECT_EQ(body["filename"], "my export.zip");
    EXPECT_EQ(body["parts"], 2);

    const auto& events = report["events"];
    // Expected events: reading goes 0, 1, 2 of 2; uploading goes 1 and 2 of 2; the last is
    // processing 0 of 0.
    ASSERT_EQ(events.size(), 6u) << events.dump();
    std::vector<std::tuple<std::string, int, int>> steps;
    for (auto& e : events) steps.emplace_back(e["phase"], e["done"], e["total"]);
    std::vector<std::tuple<std::string, int, int>> expected = {{"reading", 0, 2},   {"reading", 1, 2},
                                                               {"reading", 2, 2},   {"uploading", 1, 2},
                                                               {"uploading", 2, 2}, {"processing", 0, 0}};
    EXPECT_EQ(steps, expected);
    uint64_t sent = 0;
    // The byte count in the last two events must equal the sum of the "size" fields of the
    // uploaded part bodies.
    for (auto& p : parts) sent += core::Json::parse(p.body)["size"].get<uint64_t>();
    EXPECT_EQ(events[4]["bytes"], sent);
    EXPECT_EQ(events[5]["bytes"], sent);
}

}  // namespace
