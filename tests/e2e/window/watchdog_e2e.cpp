// The connect task and the watchdog driving a real window "main" against a
// loopback origin, on a clock that runs 30 times faster than real time.
#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "app/addresses.h"
#include "app/connect.h"
#include "app/navigation.h"
#include "app/watchdog.h"
#include "core/runtime.h"
#include "harness.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using namespace window_e2e;
using testing_support::HttpReply;
using testing_support::HttpRequest;

// An origin whose probes (requests without a user agent) answer from a
// script of statuses; the web view's own requests get the page.
struct Origin {
    testing_support::HttpServer server;
    std::mutex mutex;
    std::deque<int> statuses;
    int probes = 0;
    // A path the web view asks for that is answered only once released.
    std::string held_path;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    explicit Origin(std::string page) {
        server.handle("GET", "/*", [this, page](const HttpRequest& r) {
            HttpReply reply{200, "", "text/html; charset=utf-8", {}};
            reply.headers.emplace("Connection", "close");
            if (r.header("user-agent").empty()) {
                std::lock_guard lock(mutex);
                ++probes;
                if (!statuses.empty()) {
                    reply.status = statuses.front();
                    statuses.pop_front();
                }
            } else if (r.path == "/") {
                reply.body = page;
            } else if (r.path == held_path) {
                released.wait_for(10s);
                reply.status = 404;
            } else {
                reply.status = 404;
            }
            return reply;
        });
    }
    std::string app_url() const { return server.url("/"); }
};

shell::WindowSpec main_window(const std::string& app_url, LoadLog& loads,
                              std::function<void(shell::PageLoad, const std::string&)> hook = {}) {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.title = "Quelt Agent";
    spec.width = 900;
    spec.height = 700;
    spec.url = shell::local_url("index.html");
    spec.on_navigation = [app_url](const shell::NavigationRequest& n) { return app::main_on_navigation(app_url, n); };
    spec.on_page_load = [&loads, hook](shell::PageLoad e, const std::string& url) {
        loads.add("main", e, url);
        if (hook) hook(e, url);
    };
    return spec;
}

std::string asset(std::string_view path) { return shell::local_url(path); }

TEST(ConnectTaskWindow, ServerErrorsThenTheApp) {
    ASSERT_TRUE(desktop());
    Origin origin("<title>app</title>");
    origin.statuses = {503, 502};
    const std::string app_url = origin.app_url();
    ScaledClock clock(30);
    LoadLog loads;
    core::http::Client client({std::chrono::seconds(8), std::nullopt, std::nullopt});

    run_shell(app_url, [&] { return shell::create_window(main_window(app_url, loads)); }, [&] {
        ASSERT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u.ends_with("index.html"); }));
        app::ConnectEnv env{app::shell_main_window(), clock, [&] { return app::probe_url(client, app_url); }, app_url,
                            [](std::string_view p) { return asset(p); }};
        std::stop_source stop;
        auto done = std::async(std::launch::async, [&] { app::connect_run(env, stop.get_token()); });
        if (done.wait_for(20s) != std::future_status::ready) {
            stop.request_stop();
            FAIL() << "the connect task did not end";
        }
        EXPECT_TRUE(loads.wait_finished("main", [&](const std::string& u) { return u == app_url; }));
        // The loader's fragment changes the document in place; the error
        // page is a load of its own (which the app may replace before it
        // finishes, at this speed).
        const auto started = loads.started("main");
        EXPECT_NE(std::find(started.begin(), started.end(), asset("error.html#server")), started.end())
            << ::testing::PrintToString(started);
        EXPECT_EQ(loads.finished("main").back(), app_url);
        EXPECT_EQ(origin.probes, 3);
    });
}

TEST(ConnectTaskWindow, OriginGoneShowsOfflinePages) {
    ASSERT_TRUE(desktop());
    std::string gone;
    {
        testing_support::HttpServer closed;
        gone = closed.url("/");
    }
    ScaledClock clock(30);
    LoadLog loads;
    core::http::Client client({std::chrono::seconds(8), std::nullopt, std::nullopt});

    run_shell(gone, [&] { return shell::create_window(main_window(gone, loads)); }, [&] {
        ASSERT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u.ends_with("index.html"); }));
        app::ConnectEnv env{app::shell_main_window(), clock, [&] { return app::probe_url(client, gone); }, gone,
                            [](std::string_view p) { return asset(p); }};
        std::stop_source stop;
        auto task = std::async(std::launch::async, [&] { app::connect_run(env, stop.get_token()); });
        EXPECT_TRUE(testing_support::wait_for(
            [] { return shell::window_url("main").value_or("") == asset("index.html#offline"); }, 10s));
        EXPECT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u == asset("error.html#offline"); }));
        stop.request_stop();
        task.wait();
    });
}

// A page whose script never yields keeps its web process busy, and a
// navigation of that view would wait behind it for ever; the watchdog ends
// that process before it reloads.
TEST(WatchdogWindow, FrozenPageIsReloadedThenShownTheCrashPage) {
    ASSERT_TRUE(desktop());
    // The page stops answering right after it loads.
    Origin origin(R"(<title>app</title><script>
        addEventListener('load', function () { setTimeout(function () { for (;;) {} }, 50); });
    </script>)");
    const std::string app_url = origin.app_url();
    ScaledClock clock(30);
    app::Watchdog state(clock);
    LoadLog loads;
    core::http::Client client({std::chrono::seconds(6), std::nullopt, std::nullopt});
    app::WatchdogEnv env{state,
                         app::shell_main_window(),
                         [&] { return app::probe_url(client, app_url); },
                         app_url,
                         [](std::string_view p) { return asset(p); },
                         [](std::function<void()> task) { core::spawn("load-guard", std::move(task)); }};
    auto hook = [&env](shell::PageLoad e, const std::string& url) { app::main_on_page_load(env, e, url); };

    run_shell(app_url, [&] { return shell::create_window(main_window(app_url, loads, hook)); }, [&] {
        ASSERT_TRUE(shell::window_navigate("main", app_url));
        ASSERT_TRUE(loads.wait_finished("main", [&](const std::string& u) { return u == app_url; }));
        std::stop_source stop;
        auto loop = std::async(std::launch::async, [&] { app::watchdog_loop(env, stop.get_token()); });
        const bool crashed =
            loads.wait_finished("main", [](const std::string& u) { return u == asset("error.html#crash"); }, 30s);
        stop.request_stop();
        loop.wait();
        ASSERT_TRUE(crashed) << "loads: " << ::testing::PrintToString(loads.finished("main"));
        // One automatic reload of the app URL, then the crash page.
        const auto finished = loads.finished("main");
        EXPECT_EQ(std::count(finished.begin(), finished.end(), app_url), 2);
        EXPECT_EQ(finished.back(), asset("error.html#crash"));
    });
}

// Counts the evaluations the watchdog asks of the real window.
class CountingWindow final : public app::MainWindowPort {
public:
    std::atomic<int> evals{0};
    bool exists() override { return m_real.exists(); }
    core::Expected<bool> is_visible() override { return m_real.is_visible(); }
    core::Expected<bool> is_minimized() override { return m_real.is_minimized(); }
    core::Expected<bool> is_focused() override { return m_real.is_focused(); }
    core::Expected<void> navigate(const std::string& url) override { return m_real.navigate(url); }
    void end_unresponsive_page() override { m_real.end_unresponsive_page(); }
    core::Expected<std::string> url() override { return m_real.url(); }
    core::Expected<void> eval(const std::string& script,
                              std::function<void(core::Expected<std::string>)> done) override {
        ++evals;
        return m_real.eval(script, std::move(done));
    }

private:
    app::MainWindowPort& m_real = app::shell_main_window();
};

TEST(WatchdogWindow, SilentPageThatStillAnswersIsKept) {
    ASSERT_TRUE(desktop());
    Origin origin("<title>app</title><p>never calls agent_alive</p>");
    const std::string app_url = origin.app_url();
    ScaledClock clock(30);
    app::Watchdog state(clock);
    LoadLog loads;
    CountingWindow window;
    std::atomic<int> probes{0};
    app::WatchdogEnv env{state,
                         window,
                         [&] {
                             ++probes;
                             return app::ProbeOutcome::Ok;
                         },
                         app_url,
                         [](std::string_view p) { return asset(p); },
                         [](std::function<void()> task) { core::spawn("load-guard", std::move(task)); }};
    auto hook = [&env](shell::PageLoad e, const std::string& url) { app::main_on_page_load(env, e, url); };

    run_shell(app_url, [&] { return shell::create_window(main_window(app_url, loads, hook)); }, [&] {
        ASSERT_TRUE(shell::window_navigate("main", app_url));
        ASSERT_TRUE(loads.wait_finished("main", [&](const std::string& u) { return u == app_url; }));
        std::stop_source stop;
        auto loop = std::async(std::launch::async, [&] { app::watchdog_loop(env, stop.get_token()); });
        // Two silences of 45 s, each answered by the page.
        EXPECT_TRUE(testing_support::wait_for([&] { return window.evals >= 2 && state.loaded.load(); }, 15s));
        stop.request_stop();
        loop.wait();
        EXPECT_EQ(probes, 0);
        EXPECT_EQ(loads.started("main"), std::vector<std::string>{app_url});  // nothing after the app
        EXPECT_TRUE(state.loaded.load());
    });
}

TEST(WatchdogWindow, PageThatNeverFinishesLoadingShowsTheCrashPage) {
    ASSERT_TRUE(desktop());
    // The page itself arrives, one of its images never does.
    Origin origin(R"(<title>app</title><img src="/never.png">)");
    origin.held_path = "/never.png";
    const std::string app_url = origin.app_url();
    ScaledClock clock(30);
    app::Watchdog state(clock);
    LoadLog loads;
    core::http::Client client({std::chrono::seconds(6), std::nullopt, std::nullopt});
    app::WatchdogEnv env{state,
                         app::shell_main_window(),
                         [&] { return app::probe_url(client, app_url); },
                         app_url,
                         [](std::string_view p) { return asset(p); },
                         [](std::function<void()> task) { core::spawn("load-guard", std::move(task)); }};
    auto hook = [&env](shell::PageLoad e, const std::string& url) { app::main_on_page_load(env, e, url); };

    run_shell(app_url, [&] { return shell::create_window(main_window(app_url, loads, hook)); }, [&] {
        ASSERT_TRUE(shell::window_navigate("main", app_url));
        EXPECT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u == asset("error.html#crash"); }));
        EXPECT_EQ(loads.finished("main"), std::vector<std::string>{asset("error.html#crash")});
        origin.release.set_value();
    });
}

// The origin gone when the app page loads: the load fails, which is no
// loaded page; the window shows the error page with its reason (and its own
// retry) instead of the web view's bare error text.
TEST(WatchdogWindow, FailedLoadOfTheAppShowsTheErrorPage) {
    ASSERT_TRUE(desktop());
    std::string gone;
    {
        testing_support::HttpServer closed;
        gone = closed.url("/");
    }
    ScaledClock clock(30);
    app::Watchdog state(clock);
    LoadLog loads;
    core::http::Client client({std::chrono::seconds(6), std::nullopt, std::nullopt});
    app::WatchdogEnv env{state,
                         app::shell_main_window(),
                         [&] { return app::probe_url(client, gone); },
                         gone,
                         [](std::string_view p) { return asset(p); },
                         [](std::function<void()> task) { core::spawn("load-guard", std::move(task)); }};
    auto hook = [&env](shell::PageLoad e, const std::string& url) { app::main_on_page_load(env, e, url); };

    run_shell(gone, [&] { return shell::create_window(main_window(gone, loads, hook)); }, [&] {
        ASSERT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u.ends_with("index.html"); }));
        ASSERT_TRUE(shell::window_navigate("main", gone));
        EXPECT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u == asset("error.html#offline"); }))
            << ::testing::PrintToString(loads.finished("main"));
        for (const std::string& u : loads.finished("main")) EXPECT_NE(u, gone) << "a failed load counted as shown";
        EXPECT_FALSE(state.loaded.load());
    });
}

}  // namespace
