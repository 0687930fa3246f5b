// The watchdog: the page-load hook, the load guard, the silence rule with
// its evaluation window, the probe's verdicts and the reload protection.
// Scenarios of minutes run on the discrete-event clock of sim.h.
#include <deque>
#include <stop_token>

#include <gtest/gtest.h>

#include "app/watchdog.h"
#include "sim.h"

namespace {

using namespace window_test;
using app::ProbeOutcome;
using shell::PageLoad;
// Pages under APP are the ones the watchdog follows, and APP is also where a reload goes. APP_CHAT
// is another page of the same origin.
constexpr const char* APP = "https://app.quelt.example/";
constexpr const char* APP_CHAT = "https://app.quelt.example/chat/1";

// Wires a fake window, the discrete-event clock and an app::Watchdog into one WatchdogEnv. Members
// are built in declaration order, so the clock must stay first and env must come after everything
// its lambdas touch.
struct WatchdogRun {
    SimClock clock;
    FakeWindow window{clock};
    app::Watchdog state{clock};
    ProbeOutcome origin = ProbeOutcome::Ok;
    std::vector<double> probes;
    std::vector<std::function<void()>> guards;
    // Each navigation to the app URL loads a page that finishes 2 s later.
    bool reloads_finish = true;
    // The probe records when it was asked and answers with `origin`. The asset mapper uses the
    // tests' local address. Posted tasks are stored in `guards` instead of run, so each test
    // decides when a load guard or a failure task runs.
    app::WatchdogEnv env{state,
                         window,
                         [this] {
                             probes.push_back(seconds(clock.elapsed()));
                             return origin;
                         },
                         APP,
                         [](std::string_view path) { return asset(path); },
                         [this](std::function<void()> task) { guards.push_back(std::move(task)); }};

    // Stands in for the window's page-load hook: Started, then Finished unless `finish` is false,
    // both at the current fake time.
    void load(const std::string& url, bool finish = true) {
        app::main_on_page_load(env, PageLoad::Started, url);
        if (finish) app::main_on_page_load(env, PageLoad::Finished, url);
    }

    // Runs the loop until fake time reaches `limit`. An app page is loaded
    // (and armed) at the start.
    void run_loop(core::Clock::Duration limit) {
        // The stop event is scheduled before the loop starts, so the loop's own waits reach it and
        // return. The lambda holds `stop` by reference, and `stop` lives until the loop returns.
        std::stop_source stop;
        clock.at(limit, [&] { stop.request_stop(); });
        app::watchdog_loop(env, stop.get_token());
    }

    // Pairs each navigation with its fake time in seconds, so it can be compared with an expected
    // schedule.
    std::vector<std::pair<double, std::string>> shown() const {
        std::vector<std::pair<double, std::string>> out;
        for (const auto& n : window.navigations) out.emplace_back(n.at, n.url);
        return out;
    }
};

TEST(WatchdogLoop, PageThatCallsAliveEveryThirtySecondsIsNeverEvaluated) {
    WatchdogRun run;
    run.load(APP_CHAT);
    // The callback holds itself by reference and reschedules itself 30 s ahead each time. The gap
    // between heartbeats therefore never reaches the 45 s of silence that starts an evaluation.
    std::function<void()> alive = [&] {
        app::watchdog_touch(run.state);
        run.clock.after(30s, alive);
    };
    run.clock.at(30s, alive);
    run.run_loop(10min);
    EXPECT_TRUE(run.window.evals.empty());
    EXPECT_TRUE(run.window.navigations.empty());
}

TEST(WatchdogLoop, UnseenWindowIsNeverJudgedAndComesBackFresh) {
    struct Case {
        const char* name;
        std::function<void(FakeWindow&, bool unseen)> set;
    };
    // Each case makes the window unseen in one way. A failing window-system question counts as
    // unseen too.
    const Case cases[] = {
        {"hidden", [](FakeWindow& w, bool unseen) { w.visible = !unseen; }},
        {"minimized", [](FakeWindow& w, bool unseen) { w.minimized = unseen; }},
        {"not focused", [](FakeWindow& w, bool unseen) { w.focused = !unseen; }},
        {"questions fail", [](FakeWindow& w, bool unseen) { w.questions_fail = unseen; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchdogRun run;
        run.load(APP_CHAT);
        c.set(run.window, true);
        double age_on_return = -1;
        // At one hour the window becomes seen again, and the heartbeat age is taken at that
        // moment.
        run.clock.at(1h, [&] {
            c.set(run.window, false);
            age_on_return = seconds(run.clock.now() - *run.state.heartbeat());
        });
        run.run_loop(1h + 1s);
        EXPECT_TRUE(run.window.evals.empty());
        EXPECT_TRUE(run.window.navigations.empty());
        EXPECT_GE(age_on_return, 0);
        // At most 3 s, one tick: while the window is unseen, the heartbeat is expected to be kept
        // fresh, so the hour away is not counted as silence.
        EXPECT_LE(age_on_return, 3);
    }
}

TEST(WatchdogLoop, FrozenPageIsReloadedOnceThenShownTheCrashPage) {
    WatchdogRun run;
    run.load(APP_CHAT);
    // The reloaded page finishes loading 2 s after the reload and freezes too.
    run.window.eval_answer_after.reset();
    // Polls each second until the reload to APP is the only navigation, then loads APP once and
    // stops polling. The reloaded page gets a new heartbeat and freezes as well.
    std::function<void()> reload_watch = [&] {
        if (!run.window.navigations.empty() && run.window.navigations.back().url == APP &&
            run.window.navigations.size() == 1)
            run.load(APP);
        else
            run.clock.after(1s, reload_watch);
    };
    run.clock.at(1s, reload_watch);
    run.run_loop(4min);

    // The first freeze runs like this: heartbeat at 0, evaluation at 45 s, no answer by 60 s. The
    // origin answers Ok, so the page is reloaded at 60 s.
    ASSERT_GE(run.window.evals.size(), 2u);
    EXPECT_EQ(run.window.evals[0], 45);  // 45 s of silence on the 3-second ticks
    EXPECT_EQ(run.window.last_script, "1");
    const auto shown = run.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], std::make_pair(60.0, std::string(APP)));  // 15 s without an answer
    // The second freeze comes within 120 s of the reload: no second reload.
    EXPECT_EQ(shown[1].second, asset("error.html#crash"));
    // The reloaded page is evaluated about 45 s after it loads and judged 15 s later, about 60 s
    // after the reload. That is inside the 120 s protection, so the crash page is shown instead of
    // a second reload.
    EXPECT_LT(shown[1].first - shown[0].first, 120);
}

TEST(WatchdogLoop, FrozenPageShowsTheOriginsReason) {
    const std::pair<ProbeOutcome, const char*> cases[] = {
        {ProbeOutcome::Server, "error.html#server"},
        {ProbeOutcome::Offline, "error.html#offline"},
    };
    for (const auto& [outcome, page] : cases) {
        SCOPED_TRACE(page);
        WatchdogRun run;
        // With the origin failing, the judgement at 60 s shows that reason's page instead of
        // reloading, and the probe is asked exactly once.
        run.origin = outcome;
        run.load(APP_CHAT);
        run.run_loop(90s);
        EXPECT_EQ(run.probes, std::vector<double>{60});
        EXPECT_EQ(run.shown(), (std::vector<std::pair<double, std::string>>{{60, asset(page)}}));
        // error.html is not an app page: nothing more happens while it shows.
    }
}

TEST(WatchdogLoop, EvaluationAnswerWindowIsFifteenSeconds) {
    struct Case {
        std::chrono::seconds answer;
        bool kept;
    };
    // The evaluation is asked at 45 s. An answer 14 s later, at 59 s, lands inside the 15 s
    // window. One 16 s later comes after the judgement at 60 s, which reloads APP because the
    // origin answers Ok.
    for (const auto& c : {Case{14s, true}, Case{16s, false}}) {
        SCOPED_TRACE(c.answer.count());
        WatchdogRun run;
        run.window.eval_answer_after = c.answer;
        run.load(APP_CHAT);
        run.run_loop(61s);
        ASSERT_EQ(run.window.evals.size(), 1u);
        if (c.kept) {
            EXPECT_TRUE(run.window.navigations.empty());
            // A timely answer keeps the page loaded, with no probe and no navigation.
            EXPECT_TRUE(run.state.loaded.load());
            EXPECT_TRUE(run.probes.empty());
        } else {
            EXPECT_EQ(run.window.urls(), std::vector<std::string>{APP});
        }
    }
}

TEST(WatchdogLoop, EvaluationThatCannotBeAskedGoesStraightToTheProbe) {
    WatchdogRun run;
    // When the evaluation cannot be asked at all, the probe runs at 45 s instead of waiting out
    // the 15 s window.
    run.window.eval_fails = true;
    run.origin = ProbeOutcome::Server;
    run.load(APP_CHAT);
    run.run_loop(50s);
    EXPECT_EQ(run.probes, std::vector<double>{45});
    EXPECT_EQ(run.window.urls(), std::vector<std::string>{asset("error.html#server")});
}

TEST(WatchdogLoop, DoesNothingWithoutAWatchedPageOrWindow) {
    {
        WatchdogRun run;  // nothing loaded: error.html or the loader shows
        // An error page is not an app page, so the loop has nothing to watch.
        run.load(asset("error.html#offline"));
        run.run_loop(5min);
        EXPECT_TRUE(run.window.evals.empty());
    }
    {
        WatchdogRun run;
        run.load(APP_CHAT);
        // With the window gone, the loop neither evaluates nor navigates, even though an app page
        // was loaded.
        run.window.present = false;
        run.run_loop(5min);
        EXPECT_TRUE(run.window.evals.empty());
        EXPECT_TRUE(run.window.navigations.empty());
    }
}

TEST(WatchdogReload, ProtectionLastsUnderOneHundredTwentyWholeSeconds) {
    SimClock clock;
    app::Watchdog state(clock);
    const auto t0 = clock.now();
    // Protection is checked to the millisecond. 119.999 s after a reload, a second claim is
    // refused; at exactly 120 s it is granted and becomes the new reload time.
    EXPECT_TRUE(state.claim_reload(t0));
    EXPECT_FALSE(state.claim_reload(t0 + 119s + 999ms));
    EXPECT_EQ(*state.last_reload(), t0);  // a refused claim keeps the old time
    EXPECT_TRUE(state.claim_reload(t0 + 120s));
    EXPECT_EQ(*state.last_reload(), t0 + 120s);
}

TEST(WatchdogPageLoad, FollowsAppPagesOnly) {
    struct Case {
        const char* url;
        bool app_page;
    };
    // Only https on the app host counts. An explicit :443 port, a path, a query and a fragment
    // still match; http, another host, the local asset scheme and about:blank do not.
    const Case cases[] = {
        {"https://app.quelt.example/", true},          {"https://app.quelt.example:443/chat?x=1#y", true},
        {"http://app.quelt.example/", false},          {"https://other.quelt.example/", false},
        {"quelt://localhost/error.html#crash", false}, {"about:blank", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        WatchdogRun run;
        run.state.loaded = true;
        app::main_on_page_load(run.env, PageLoad::Started, c.url);
        EXPECT_FALSE(run.state.loaded.load());  // any start ends the watch
        // Each app-page start bumps the generation and posts one load guard. Other pages leave
        // both unchanged.
        EXPECT_EQ(run.state.generation.load(), c.app_page ? 1u : 0u);
        EXPECT_EQ(run.guards.size(), c.app_page ? 1u : 0u);
        (void)run.clock.sleep_for(7s);
        app::main_on_page_load(run.env, PageLoad::Finished, c.url);
        EXPECT_EQ(run.state.loaded.load(), c.app_page);
        if (c.app_page) {
            EXPECT_EQ(*run.state.heartbeat(), run.clock.now());
        }
    }
}

TEST(WatchdogLoadGuard, ShowsTheProbesPageWhenTheNewestLoadHangs) {
    const std::pair<ProbeOutcome, const char*> cases[] = {
        {ProbeOutcome::Ok, "error.html#crash"},
        {ProbeOutcome::Server, "error.html#server"},
        {ProbeOutcome::Offline, "error.html#offline"},
    };
    for (const auto& [outcome, page] : cases) {
        SCOPED_TRACE(page);
        WatchdogRun run;
        run.origin = outcome;
        // The load never finishes. Its guard runs here on the test thread, and the guard's wait
        // jumps fake time to 20 s.
        run.load(APP_CHAT, false);
        ASSERT_EQ(run.guards.size(), 1u);
        run.guards[0]();
        // A hung load shows the probe's page. With the origin answering Ok, that page is the crash
        // page, not a reload.
        EXPECT_EQ(run.shown(), (std::vector<std::pair<double, std::string>>{{20, asset(page)}}));
    }
}

TEST(WatchdogLoadGuard, OlderOrFinishedLoadsLeaveThePage) {
    {
        // Two loads 5 s apart, the second finishing in time.
        WatchdogRun run;
        // While the first load's guard waits, it runs the events at 5 s and 8 s. So the second
        // load and its finish happen inside that guard, and the second guard exists only
        // afterwards.
        run.load(APP_CHAT, false);
        run.clock.at(5s, [&] { run.load(APP_CHAT, false); });
        run.clock.at(8s, [&] { app::main_on_page_load(run.env, PageLoad::Finished, APP_CHAT); });
        run.guards[0]();
        ASSERT_EQ(run.guards.size(), 2u);
        // The first guard sees a newer load and does nothing; the second sees its own load
        // finished.
        run.guards[1]();
        EXPECT_TRUE(run.window.navigations.empty());
        EXPECT_TRUE(run.probes.empty());
    }
    {
        // The second never finishes: only its own guard acts.
        WatchdogRun run;
        run.load(APP_CHAT, false);
        run.clock.at(5s, [&] { run.load(APP_CHAT, false); });
        // Only the newest load's guard acts, at 25 s, which is 20 s after that load started.
        run.guards[0]();
        EXPECT_TRUE(run.window.navigations.empty());
        run.guards[1]();
        EXPECT_EQ(run.window.urls(), std::vector<std::string>{asset("error.html#crash")});
    }
    {
        WatchdogRun run;
        run.load(APP_CHAT, false);
        // Without a window, the guard returns without asking the probe.
        run.window.present = false;
        run.guards[0]();
        EXPECT_TRUE(run.probes.empty());
    }
}

// A failed load of the app page is no loaded page: the error page of the
// probe's reason follows at once, and the load's guard has nothing left to do.
TEST(WatchdogFailedLoad, LeadsToTheErrorPageOfTheProbesReason) {
    const std::pair<ProbeOutcome, const char*> cases[] = {
        {ProbeOutcome::Server, "error.html#server"},
        {ProbeOutcome::Offline, "error.html#offline"},
    };
    for (const auto& [outcome, page] : cases) {
        SCOPED_TRACE(page);
        WatchdogRun run;
        run.origin = outcome;
        run.load(APP_CHAT, false);
        // The failure posts its own task next to the load's guard. Running that task at 3 s brings
        // up the probe's page at once.
        run.clock.at(3s, [&] { app::main_on_page_load(run.env, PageLoad::Failed, APP_CHAT); });
        (void)run.clock.sleep_for(3s);
        EXPECT_FALSE(run.state.loaded.load());
        ASSERT_EQ(run.guards.size(), 2u);
        run.guards[1]();
        // The failure has already been handled by 20 s, so the load guard neither probes nor
        // navigates again.
        run.guards[0]();  // the load's guard, 20 s after the start
        EXPECT_EQ(run.shown(), (std::vector<std::pair<double, std::string>>{{3, asset(page)}}));
        EXPECT_EQ(run.probes, std::vector<double>{3});
    }
}

TEST(WatchdogFailedLoad, WithTheOriginAnsweringReloadsOnceThenShowsTheCrashPage) {
    WatchdogRun run;
    // Guard 0 belongs to the load and guard 1 to the failure. With the origin answering Ok, the
    // failure task reloads APP.
    run.load(APP, false);
    app::main_on_page_load(run.env, PageLoad::Failed, APP);
    run.guards[1]();
    EXPECT_EQ(run.window.urls(), std::vector<std::string>{APP});
    // The reload fails as well, under 120 s later.
    run.clock.at(30s, [&] {
        run.load(APP, false);
        app::main_on_page_load(run.env, PageLoad::Failed, APP);
    });
    (void)run.clock.sleep_for(30s);
    // Two loads and two failures give four posted tasks. The last one finds the 120 s protection
    // still running from the first reload, so it shows the crash page.
    ASSERT_EQ(run.guards.size(), 4u);
    run.guards[3]();
    EXPECT_EQ(run.window.urls(), (std::vector<std::string>{APP, asset("error.html#crash")}));
}

TEST(WatchdogFailedLoad, OtherPagesAndSupersededLoadsLeaveTheWindow) {
    {
        // The local error page failing is not the app's concern.
        WatchdogRun run;
        // A non-app page posts nothing, neither on start nor on failure.
        app::main_on_page_load(run.env, PageLoad::Started, asset("error.html#offline"));
        app::main_on_page_load(run.env, PageLoad::Failed, asset("error.html#offline"));
        EXPECT_TRUE(run.guards.empty());
    }
    {
        // A newer app load started before the probe: it has its own watch.
        WatchdogRun run;
        run.load(APP_CHAT, false);
        app::main_on_page_load(run.env, PageLoad::Failed, APP_CHAT);
        // The newer app load finishes before the failure task runs. That task then sees a newer
        // generation and leaves the loaded page alone.
        run.load(APP, true);
        run.guards[1]();
        EXPECT_TRUE(run.window.navigations.empty());
        EXPECT_TRUE(run.probes.empty());
        EXPECT_TRUE(run.state.loaded.load());
    }
}

}  // namespace
