// The command bridge in a real window: calls from the top frame of an
// allowed origin, refusals everywhere else, answers from any thread,
// events and bad input.
#include <fmt/format.h>

#include "shell_app_harness.h"

namespace shell_e2e {
namespace {

struct Expect {
    const char* name;
    enum { Value, Error, ErrorPrefix } kind;
    std::string text;  // JSON text of the value, or the error (prefix)
};

TEST_F(ShellApp, TopFrameCallsGetTheirAnswersAndBadInputItsError) {
    auto app = launch(server->url("/bridge.html"));
    ASSERT_TRUE(app);
    auto report = wait_for(*app, "report");
    ASSERT_TRUE(report) << app->stderr_text();
    const Json& out = (*report)["data"];
    ASSERT_FALSE(out.contains("crash")) << out["crash"];

    const std::string listen_type = fmt::format("invalid args `event` for command `listen`: {}",
                                                core::invalid_type(core::OrderedJson(5), "a string"));
    const std::vector<Expect> table = {
        {"echo", Expect::Value, R"({"a":1,"s":"é‌","n":null,"list":[1,"two"]})"},
        {"echo_worker", Expect::Value, R"({"b":2})"},
        {"no_args", Expect::Value, "{}"},
        {"null_args", Expect::Value, "{}"},
        {"fail", Expect::Error, "failed on purpose"},
        {"fail_worker", Expect::Error, "worker says no"},
        {"unknown", Expect::Error, "Command no_such not found"},
        {"trailing_blank", Expect::Error, "Command echo  not found"},
        {"forbidden", Expect::Error, "Command forbidden_thing not allowed by ACL"},
        {"dropped", Expect::Error, "Command drop was dropped"},
        {"number_args", Expect::Error, "Command echo expects its arguments as a JSON object, not a number"},
        {"array_args", Expect::Error, "Command echo expects its arguments as a JSON object, not an array"},
        {"string_args", Expect::Error, "Command echo expects its arguments as a JSON object, not a string"},
        {"bigint_args", Expect::ErrorPrefix, "Command echo arguments cannot be sent: "},
        {"cyclic_args", Expect::ErrorPrefix, "Command echo arguments cannot be sent: "},
        {"function_args", Expect::Error, "Command echo arguments cannot be sent: not a JSON value"},
        {"huge_args", Expect::Error, "Command echo arguments are too large: 10485768 bytes, at most 4194304 bytes"},
        {"bytes_args", Expect::Value, R"({"bytes":true,"args":{}})"},
        {"listen_missing_key", Expect::Error, "command listen missing required key event"},
        {"listen_bad_type", Expect::Error, listen_type},
        {"listen_no_handler", Expect::Error, "listen needs a handler function"},
        {"pick_on_main", Expect::Value, "null"},
        // The dispatcher runs on the main thread after the signal returned.
        {"signal_probe", Expect::Value, R"({"in_signal":false,"main":true})"},
        {"emit_two", Expect::Value, "2"},
        {"still_alive", Expect::Value, R"({"alive":true})"},
    };
    for (const Expect& e : table) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(out.contains(e.name));
        const Json& got = out[e.name];
        if (e.kind == Expect::Value) {
            ASSERT_TRUE(got.contains("ok")) << got;
            EXPECT_EQ(got["ok"], Json::parse(e.text));
        } else {
            ASSERT_TRUE(got.contains("err")) << got;
            std::string err = got["err"];
            if (e.kind == Expect::Error)
                EXPECT_EQ(err, e.text);
            else
                EXPECT_EQ(err.rfind(e.text, 0), 0u) << err;
        }
    }

    // The page API cannot be changed, and the handler is out of the page's reach.
    EXPECT_EQ(out["api_frozen"], true);
    EXPECT_EQ(out["handler_visible"], "undefined");
    EXPECT_EQ(out["all_frames_script"], true);
    EXPECT_EQ(out["top_only_script"], true);

    // Events: both "tick" listeners got both events, as {event, payload};
    // after unlisten only the other one hears; "other" heard nothing.
    EXPECT_EQ(out["after_two"], Json::parse(R"({"h1":2,"h2":2,"h3":0,"first":{"event":"tick","payload":{"n":1}}})"));
    EXPECT_EQ(out["after_unlisten"], Json::parse(R"({"h1":2,"h2":3,"h3":0,"last":{"event":"tick","payload":"p"}})"));

    // Requests made up past the page API: each answered with its error.
    std::vector<std::string> raw = out["raw_answers"];
    std::vector<std::string> expected = {
        R"({"id":900001,"ok":false,"error":"Command echo arguments are not valid JSON"})",
        R"({"id":900002,"ok":false,"error":"Command echo expects its arguments as a JSON object, not a string"})",
        R"({"id":900003,"ok":false,"error":"Command forbidden_raw not allowed by ACL"})",
        R"({"id":900006,"ok":false,"error":"invalid command request"})",
        R"({"id":null,"ok":false,"error":"invalid command request"})",
        R"({"id":null,"ok":false,"error":"invalid command request"})",
    };
    EXPECT_EQ(raw, expected);

    // Window operations asked from a worker thread.
    ASSERT_TRUE(out["window_ops"].contains("ok")) << out["window_ops"];
    const Json& ops = out["window_ops"]["ok"];
    EXPECT_EQ(ops["sum"], Json::parse(R"({"value":"2"})"));
    EXPECT_EQ(ops["object"], Json::parse(R"({"value":"{\"a\":[1,\"x\"]}"})"));
    EXPECT_EQ(ops["undefined"], Json::parse(R"({"value":"null"})"));
    EXPECT_NE(ops["throws"]["error"].get<std::string>().find("boom"), std::string::npos) << ops["throws"];
    EXPECT_EQ(ops["missing_window"], Json::parse(R"({"request_error":"no window labelled `nope`"})"));
    EXPECT_EQ(ops["exists_missing"], false);
    EXPECT_EQ(ops["show_missing"], "no window labelled `nope`");
    EXPECT_EQ(ops["attention"], "ok");
    EXPECT_EQ(ops["navigate_invalid"], "invalid address `not a url at all`");
    EXPECT_EQ(ops["on_main_thread"], false);

    // Refused and oversized calls never reached the dispatcher.
    for (const Json& call : lines(*app, "call")) {
        std::string name = call["command"];
        EXPECT_EQ(name.rfind("forbidden", 0), std::string::npos) << call;
        if (name != "report") {
            EXPECT_LT(call["args"].dump().size(), 1000u) << name;
        }
        EXPECT_EQ(call["window"], "main");
        EXPECT_EQ(call["url"], server->url("/bridge.html"));
        EXPECT_NE(name, "listen");
    }
}

TEST_F(ShellApp, FramesOfAnyOriginCannotCall) {
    auto app = launch(server->url("/frames.html"));
    ASSERT_TRUE(app);
    auto top = wait_for(*app, "report");
    ASSERT_TRUE(top) << app->stderr_text();
    EXPECT_EQ((*top)["data"]["top"], Json::parse(R"({"from":"top"})"));

    for (const char* name : {"same", "cross"}) {
        SCOPED_TRACE(name);
        auto report = page_report(name);
        ASSERT_TRUE(report);
        EXPECT_EQ((*report)["has_api"], true);
        EXPECT_EQ((*report)["all_frames_script"], true);
        EXPECT_EQ((*report)["top_only_script"], false);
        EXPECT_EQ((*report)["handler_visible"], "undefined");
        EXPECT_EQ((*report)["invoke"], Json::parse(R"({"err":"Command echo not allowed by ACL"})"));
        EXPECT_EQ((*report)["listen"], Json::parse(R"({"err":"Command listen not allowed by ACL"})"));
    }
    EXPECT_EQ((*page_report("cross"))["parent_reachable"], false);
    // Nothing a frame sent, posted or forged reached the dispatcher. (A
    // same-origin frame may act in its parent's document: that is the
    // parent's own origin, judged as such.)
    EXPECT_EQ(calls_from(*app, "cross"), 0u);
    EXPECT_EQ(calls_from(*app, "same"), calls_from(*app, "same-parent"));
    // The frames' loads reached the navigation hook, never as the top frame's.
    size_t frame_loads = 0;
    for (const Json& n : lines(*app, "navigation")) {
        if (n["url"].get<std::string>().find("/frame.html") == std::string::npos) continue;
        ++frame_loads;
        EXPECT_EQ(n["frame"], "unknown") << n;
    }
    EXPECT_EQ(frame_loads, 2u);
}

TEST_F(ShellApp, OtherWindowsAndOtherOriginsAreRefused) {
    auto app = launch(server->url("/opener.html"));
    ASSERT_TRUE(app);
    for (const char* name : {"other-window", "other-origin"}) {
        SCOPED_TRACE(name);
        auto report = page_report(name);
        ASSERT_TRUE(report) << app->stderr_text();
        EXPECT_EQ((*report)["invoke"], Json::parse(R"({"err":"Command echo not allowed by ACL"})"));
        EXPECT_EQ((*report)["listen"], Json::parse(R"({"err":"Command listen not allowed by ACL"})"));
        EXPECT_EQ(calls_from(*app, name), 0u);
    }
    // The other window exists and loaded its page.
    EXPECT_TRUE(
        wait_for(*app, "page_load", [&](const Json& j) { return j["window"] == "other" && j["state"] == "finished"; }));
}

TEST_F(ShellApp, LocalPagesAreServedFromTheLookupAndMayCall) {
    auto app = launch("quelt://localhost/local.html");
    ASSERT_TRUE(app);
    auto report = wait_for(*app, "report");
    ASSERT_TRUE(report) << app->stderr_text();
    EXPECT_EQ((*report)["data"], Json::parse(R"({
        "href": "quelt://localhost/local.html", "secure": true, "echo": {"local": true},
        "self_status": 200, "missing_status": 404, "other_host_status": "error"})"));
}

// A burst of events from a worker reaches the page in a few script runs, not
// one run per event, while each still arrives as its own event, in order,
// and before the answer of the call that emitted them.
TEST_F(ShellApp, EventBurstsArriveInBatchesInOrderBeforeTheAnswer) {
    auto app = launch(server->url("/burst.html"));
    ASSERT_TRUE(app);
    auto report = wait_for(*app, "report");
    ASSERT_TRUE(report) << app->stderr_text();
    const Json& data = (*report)["data"];
    ASSERT_FALSE(data.contains("error")) << data;
    EXPECT_EQ(data["answered"], 3000);
    EXPECT_EQ(data["heard_before_answer"], 3000);
    EXPECT_EQ(data["in_order"], true);
    EXPECT_LE(data["runs"].get<int>(), 300) << "events handed over one evaluation each";
}

// An answer given on one thread amid another thread's events: an event
// emitted after the answer never reaches the page before it, and a flood
// emitted before it does not hold it up (it may overtake what another thread
// emitted). The program hands nothing over while the three threads run, so
// the order is the shell's alone.
TEST_F(ShellApp, AnAnswerComesBeforeLaterEventsAndIsNotBuriedByOtherThreads) {
    auto app = launch(server->url("/order.html"));
    ASSERT_TRUE(app);
    auto report = wait_for(*app, "report");
    ASSERT_TRUE(report) << app->stderr_text();
    const Json& data = (*report)["data"];
    ASSERT_FALSE(data.contains("error")) << data;
    for (int count : {20, 3000}) {
        SCOPED_TRACE(count);
        const Json& round = data[std::to_string(count)];
        EXPECT_EQ(round["answered"], count);
        EXPECT_EQ(round["at_answer"]["after"], 0) << round;
        EXPECT_LT(round["at_answer"]["flood"].get<int>(), count) << round;
        EXPECT_EQ(round["flood"], count);
        EXPECT_EQ(round["after"], 1);
        EXPECT_EQ(round["in_order"], true);
    }
}

}  // namespace
}  // namespace shell_e2e
