// The connect task: what window "main" is shown after each probe, the pause
// between probes, and the real probe against a loopback origin.
#include <deque>
#include <stop_token>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/connect.h"
#include "sim.h"
#include "support/fake_api.h"

namespace {

using namespace window_test;
using app::ProbeOutcome;
constexpr const char* APP = "https://app.quelt.example/";

struct ConnectRun {
    SimClock clock;
    FakeWindow window{clock};
    std::deque<ProbeOutcome> script;
    std::vector<double> probes;  // fake time of each probe
    bool ended = false;

    // Runs the task until it ends or fake time reaches `limit`.
    void run(core::Clock::Duration limit = 10min) {
        std::stop_source stop;
        clock.at(limit, [&] { stop.request_stop(); });
        app::ConnectEnv env{window, clock,
                            [&] {
                                probes.push_back(seconds(clock.elapsed()));
                                if (script.empty()) return ProbeOutcome::Offline;
                                auto next = script.front();
                                script.pop_front();
                                return next;
                            },
                            APP, [](std::string_view path) { return asset(path); }};
        app::connect_run(env, stop.get_token());
        ended = !stop.stop_requested();
    }
};

TEST(ConnectTask, FollowsTheStateTable) {
    struct Case {
        const char* name;
        std::vector<ProbeOutcome> outcomes;
        std::vector<std::string> shown;
    };
    const auto O = ProbeOutcome::Ok, S = ProbeOutcome::Server, F = ProbeOutcome::Offline;
    const Case cases[] = {
        {"an answer below 500 at once", {O}, {APP}},
        {"server, offline twice, server, ok",
         {S, F, F, S, O},
         {asset("index.html#server"), asset("error.html#offline"), asset("error.html#server"), APP}},
        {"offline three times, then ok", {F, F, F, O}, {asset("index.html#offline"), asset("error.html#offline"), APP}},
        {"offline then server then server",
         {F, S, S, O},
         {asset("index.html#offline"), asset("error.html#server"), APP}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectRun run;
        run.script.assign(c.outcomes.begin(), c.outcomes.end());
        run.run();
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.window.urls(), c.shown);
        EXPECT_EQ(run.probes.size(), c.outcomes.size());
    }
}

TEST(ConnectTask, ProbesAtOnceAndThenEveryFiveSeconds) {
    ConnectRun run;
    run.script = {ProbeOutcome::Offline, ProbeOutcome::Server, ProbeOutcome::Offline, ProbeOutcome::Ok};
    run.run();
    EXPECT_EQ(run.probes, (std::vector<double>{0, 5, 10, 15}));
    ASSERT_EQ(run.window.navigations.size(), 4u);
    EXPECT_EQ(run.window.navigations.back().at, 15);
}

TEST(ConnectTask, FragmentReplacesTheOneTheLoaderHad) {
    ConnectRun run;
    run.window.address = "quelt://localhost/index.html#server";
    run.script = {ProbeOutcome::Offline, ProbeOutcome::Ok};
    run.run();
    EXPECT_EQ(run.window.urls(), (std::vector<std::string>{asset("index.html#offline"), APP}));
}

TEST(ConnectTask, UnreadableAddressStillCountsAsLoaderShown) {
    ConnectRun run;
    run.window.url_fails = true;
    run.script = {ProbeOutcome::Offline, ProbeOutcome::Offline, ProbeOutcome::Ok};
    run.run();
    EXPECT_EQ(run.window.urls(), (std::vector<std::string>{asset("error.html#offline"), APP}));
}

TEST(ConnectTask, WithoutMainWindowKeepsProbingAndCountsNothing) {
    ConnectRun run;
    run.window.present = false;
    run.script = {ProbeOutcome::Offline, ProbeOutcome::Ok, ProbeOutcome::Server};
    // The window comes back after the third probe; its first failure is the
    // loader's, since nothing was counted while it was gone.
    run.clock.at(11s, [&] { run.window.present = true; });
    run.run(30s);
    EXPECT_FALSE(run.ended);
    ASSERT_GE(run.probes.size(), 4u);
    EXPECT_EQ(run.window.urls(), (std::vector<std::string>{asset("index.html#offline"), asset("error.html#offline")}));
}

// The probe itself, against an origin on this machine.
TEST(ConnectProbe, ClassifiesAnswersByStatus) {
    testing_support::FakeApi origin;
    struct Case {
        int status;
        ProbeOutcome expected;
    };
    const Case cases[] = {{200, ProbeOutcome::Ok}, {301, ProbeOutcome::Ok},     {404, ProbeOutcome::Ok},
                          {499, ProbeOutcome::Ok}, {500, ProbeOutcome::Server}, {503, ProbeOutcome::Server}};
    core::http::Client client({testing_support::kWaitLimit, std::nullopt, std::nullopt});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        origin.script("GET", "/", {{c.status, "", "text/html"}});
        EXPECT_EQ(app::probe_url(client, origin.base() + "/"), c.expected);
    }
    // An answer cut short still has its status.
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} cut short", c.status));
        testing_support::FakeResponse cut{c.status, "<html>", "text/html"};
        cut.cut = true;
        origin.script("GET", "/", {cut});
        EXPECT_EQ(app::probe_url(client, origin.base() + "/"), c.expected);
    }
    // The probe client sends no user agent of the program.
    for (const auto& request : origin.requests("GET", "/")) EXPECT_EQ(request.header("user-agent"), "");
}

TEST(ConnectProbe, NoAnswerIsOffline) {
    core::http::Client client({std::chrono::milliseconds(300), std::nullopt, std::nullopt});
    std::string closed;
    {
        testing_support::FakeApi gone;
        closed = gone.base() + "/";
    }
    EXPECT_EQ(app::probe_url(client, closed), ProbeOutcome::Offline);

    // A slow origin: within the client's whole-request limit it counts, past
    // it the probe is offline. (The answer that never comes keeps the test
    // apart from how fast the machine is.)
    testing_support::FakeApi slow;
    slow.script("GET", "/",
                {{200, "", "text/html", std::chrono::milliseconds(150)},
                 {200, "", "text/html", std::chrono::milliseconds(0), true}});
    core::http::Client patient({testing_support::kWaitLimit, std::nullopt, std::nullopt});
    EXPECT_EQ(app::probe_url(patient, slow.base() + "/"), ProbeOutcome::Ok);
    EXPECT_EQ(app::probe_url(client, slow.base() + "/"), ProbeOutcome::Offline);
}

}  // namespace
