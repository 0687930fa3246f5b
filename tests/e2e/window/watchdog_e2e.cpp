// The connect task and the watchdog driving a real window "main" against a
// loopback origin, on a manual clock: fake time moves only while every task
// on it sleeps and the page is not in the middle of something the real
// program would give real time (a load, an answer to the watchdog), so the
// scenarios of minutes take seconds however busy the machine is.
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "app/addresses.h"
#include "app/connect.h"
#include "app/navigation.h"
#include "app/watchdog.h"
#include "core/runtime.h"
#include "harness.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace window_e2e;
using testing_support::Background;
using testing_support::HttpReply;
using testing_support::HttpRequest;

// An origin whose probes (requests without a user agent) answer from a
// script of statuses; the web view's own requests get the page.
struct Origin {
    testing_support::HttpServer server;
    std::mutex mutex;
    std::deque<int> statuses;
    int probes = 0;
    // A path the web view asks for that is answered only once the test lets
    // go, at the latest when the origin goes.
    std::string held_path;
    testing_support::Gate held;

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
                held.pass();
                reply.status = 404;
            } else {
                reply.status = 404;
            }
            return reply;
        });
    }
    ~Origin() { held.open(); }
    std::string app_url() const { return server.url("/"); }
};

// Moves fake time to the nearest deadline each time all `tasks()` tasks on
// the clock sleep and `may_move()` holds, until `cond` holds; false after
// `limit` of fake time.
bool run_while_asleep(core::ManualClock& clock, const std::function<size_t()>& tasks,
                      const std::function<bool()>& may_move, const std::function<bool()>& cond,
                      core::Clock::Duration limit) {
    const auto end = clock.now() + limit;
    for (;;) {
        auto all_asleep = [&](const std::vector<core::ManualClock::Sleeper>& sleepers) {
            if (cond()) return true;
            const size_t n = tasks();
            return n > 0 && sleepers.size() == n && may_move();
        };
        if (!clock.await(all_asleep) || cond()) return cond();
        if (clock.now() >= end) return false;
        core::Clock::Time next = end;
        for (const auto& s : clock.sleepers()) next = std::min(next, s.deadline);
        clock.advance(next - clock.now());
    }
}

// The watchdog's tasks on a manual clock: its loop and the load guards it
// starts. The guards are counted, so that time moves only while each of
// them sleeps, and each one has ended before what it uses goes (declare
// this after those, before the env that starts the guards).
struct WatchdogTasks {
    core::ManualClock& clock;
    std::atomic<int> guards{0};

    explicit WatchdogTasks(core::ManualClock& c) : clock(c) {}
    ~WatchdogTasks() {
        // The window is gone by now: a guard that wakes leaves at once.
        clock.advance(std::chrono::hours(1));
        EXPECT_TRUE(testing_support::wait_for([&] { return guards.load() == 0; }));
    }
    std::function<void(std::function<void()>)> start_task() {
        return [this](std::function<void()> task) {
            ++guards;
            auto started = core::spawn("load-guard", [this, task = std::move(task)] {
                task();
                --guards;
            });
            if (!started) {
                ADD_FAILURE() << started.error();
                --guards;
            }
        };
    }
    // run_while_asleep for the loop (if it runs) and the guards.
    bool run_until(bool loop, const std::function<bool()>& may_move, const std::function<bool()>& cond,
                   core::Clock::Duration limit) {
        return run_while_asleep(
            clock, [&] { return size_t(guards.load()) + (loop ? 1 : 0); }, may_move, cond, limit);
    }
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

// Whether the user sees the window: only then does the watchdog judge the
// page, so time waits for the desktop to show and focus it, as it would
// in real life.
bool seen_by_user() {
    auto& window = app::shell_main_window();
    auto visible = window.is_visible();
    auto minimized = window.is_minimized();
    auto focused = window.is_focused();
    return visible && *visible && minimized && !*minimized && focused && *focused;
}

// Window "main" as the watchdog sees it, counting what the watchdog asks of
// it, so that fake time can wait for what real time brings: the answer to
// an evaluation, the load a navigation starts.
class WatchedWindow final : public app::MainWindowPort {
public:
    std::atomic<int> evals{0}, answers{0};

    bool exists() override { return m_real.exists(); }
    core::Expected<bool> is_visible() override { return m_real.is_visible(); }
    core::Expected<bool> is_minimized() override { return m_real.is_minimized(); }
    core::Expected<bool> is_focused() override { return m_real.is_focused(); }
    core::Expected<void> navigate(const std::string& url) override {
        {
            std::lock_guard lock(m_mutex);
            m_navigated.push_back(url);
        }
        return m_real.navigate(url);
    }
    void end_unresponsive_page() override { m_real.end_unresponsive_page(); }
    core::Expected<std::string> url() override { return m_real.url(); }
    core::Expected<void> eval(const std::string& script,
                              std::function<void(core::Expected<std::string>)> done) override {
        ++evals;
        return m_real.eval(script, [this, done = std::move(done)](core::Expected<std::string> r) {
            done(std::move(r));
            ++answers;
        });
    }
    // Whether the load of every page navigated to has begun among the loads
    // started after the first `before` (a new fragment of the connecting
    // page changes it in place, without a load).
    bool loads_began(LoadLog& loads, size_t before) {
        auto started = loads.started("main");
        started.erase(started.begin(), started.begin() + long(std::min(before, started.size())));
        std::lock_guard lock(m_mutex);
        for (const auto& url : m_navigated) {
            if (url.starts_with(shell::local_url("index.html#"))) continue;
            auto it = std::find(started.begin(), started.end(), url);
            if (it == started.end()) return false;
            started.erase(it);
        }
        return true;
    }

private:
    app::MainWindowPort& m_real = app::shell_main_window();
    std::mutex m_mutex;
    std::vector<std::string> m_navigated;
};

// Window "main" on the local connecting page against an app address, on a
// manual clock: what every scenario here starts from.
class MainWindowScene : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(desktop()); }

    // The app address is an origin serving `page` (see Origin).
    void serve(std::string page) {
        origin.emplace(std::move(page));
        app_url = origin->app_url();
    }
    // The app address is one whose server has gone: connections to it are
    // refused.
    void serve_nothing() {
        testing_support::HttpServer closed;
        app_url = closed.url("/");
    }

    // Runs the shell with window "main" until `scenario` returns; `hook`
    // sees the window's page loads too.
    void run(std::function<void()> scenario, std::function<void(shell::PageLoad, const std::string&)> hook = {}) {
        run_shell(
            app_url, [&] { return shell::create_window(main_window(app_url, loads, hook)); }, std::move(scenario));
    }

    std::optional<Origin> origin;
    std::string app_url;
    core::ManualClock clock;
    LoadLog loads;
};

// The connect task's set-up: its own client probes the app address (with
// the test's limit: the origin here answers at once or is gone).
class ConnectTaskWindow : public MainWindowScene {
protected:
    app::ConnectEnv connect_env(app::MainWindowPort& window) {
        return {window, clock, [this] { return app::probe_url(client, app_url); }, app_url,
                [](std::string_view p) { return asset(p); }};
    }

    core::http::Client client{{testing_support::kWaitLimit, std::nullopt, std::nullopt}};
};

// The watchdog's set-up: its state, its client (with the test's limit, as
// above), and its page-load hook on window "main".
class WatchdogWindow : public MainWindowScene {
protected:
    // Runs `scenario` with the watchdog watching `window` and probing with
    // `probe` (by default the client's probe of the app address); the load
    // guards it starts have ended when this returns.
    void run_watched(std::function<void(const app::WatchdogEnv&, WatchdogTasks&)> scenario,
                     app::MainWindowPort& window = app::shell_main_window(),
                     std::function<app::ProbeOutcome()> probe = {}) {
        if (!probe) probe = [this] { return app::probe_url(client, app_url); };
        WatchdogTasks tasks(clock);
        const app::WatchdogEnv env{
            state, window, std::move(probe), app_url, [](std::string_view p) { return asset(p); }, tasks.start_task()};
        run([&] { scenario(env, tasks); },
            [&env](shell::PageLoad e, const std::string& url) { app::main_on_page_load(env, e, url); });
    }

    core::http::Client client{{testing_support::kWaitLimit, std::nullopt, std::nullopt}};
    app::Watchdog state{clock};
    WatchedWindow watched;
};

TEST_F(ConnectTaskWindow, ServerErrorsThenTheApp) {
    serve("<title>app</title>");
    origin->statuses = {503, 502};

    run([&] {
        ASSERT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u.ends_with("index.html"); }));
        WatchedWindow window;
        const app::ConnectEnv env = connect_env(window);
        const size_t before = loads.started("main").size();
        std::stop_source stop;
        Background<void> task([&] { app::connect_run(env, stop.get_token()); }, [&] { stop.request_stop(); });
        // The pauses between the probes pass while the task sleeps, once the
        // page it showed has begun to load.
        ASSERT_TRUE(run_while_asleep(
            clock, [] { return size_t(1); }, [&] { return window.loads_began(loads, before); },
            [&] { return task.ready(); }, 10min))
            << "the connect task did not end";
        EXPECT_TRUE(loads.wait_finished("main", [&](const std::string& u) { return u == app_url; }));
        // The loader's fragment changes the document in place; the error
        // page is a load of its own (which the app may replace before it
        // finishes).
        const auto started = loads.started("main");
        EXPECT_NE(std::find(started.begin(), started.end(), asset("error.html#server")), started.end())
            << ::testing::PrintToString(started);
        EXPECT_EQ(loads.finished("main").back(), app_url);
        EXPECT_EQ(origin->probes, 3);
    });
}

TEST_F(ConnectTaskWindow, OriginGoneShowsOfflinePages) {
    serve_nothing();

    run([&] {
        ASSERT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u.ends_with("index.html"); }));
        const app::ConnectEnv env = connect_env(app::shell_main_window());
        std::stop_source stop;
        const auto start = clock.now();
        Background<void> task([&] { app::connect_run(env, stop.get_token()); }, [&] { stop.request_stop(); });
        // The first failure marks the connecting page; the second, a pause
        // later, shows the error page.
        EXPECT_TRUE(testing_support::wait_for(
            [] { return shell::window_url("main").value_or("") == asset("index.html#offline"); }));
        ASSERT_TRUE(clock.await_deadline(start + app::CONNECT_RETRY_PAUSE));
        clock.advance(app::CONNECT_RETRY_PAUSE);
        EXPECT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u == asset("error.html#offline"); }));
    });
}

// A page whose script never yields keeps its web process busy, and a
// navigation of that view would wait behind it for ever; the watchdog ends
// that process before it reloads.
TEST_F(WatchdogWindow, FrozenPageIsReloadedThenShownTheCrashPage) {
    // The page stops answering right after it loads; the request it makes
    // just before (a synchronous one, so it has arrived when the script goes
    // on) tells the test that it has.
    serve(R"(<title>app</title><script>
        addEventListener('load', function () {
            setTimeout(function () {
                var x = new XMLHttpRequest();
                x.open('GET', '/frozen', false);
                try { x.send(); } catch (e) {}
                for (;;) {}
            }, 50);
        });
    </script>)");

    run_watched(
        [&](const app::WatchdogEnv& env, WatchdogTasks& tasks) {
            ASSERT_TRUE(shell::window_navigate("main", app_url));
            ASSERT_TRUE(loads.wait_finished("main", [&](const std::string& u) { return u == app_url; }));
            const size_t before = loads.started("main").size();
            std::stop_source stop;
            Background<void> loop([&] { app::watchdog_loop(env, stop.get_token()); }, [&] { stop.request_stop(); });
            // The page never answers the watchdog: its waits pass in fake
            // time. A load, and the page's freezing after it, take the real
            // time they take.
            auto frozen = [&] {
                const auto finished = loads.finished("main");
                const auto app_loads = size_t(std::count(finished.begin(), finished.end(), app_url));
                return origin->server.count([](const HttpRequest& r) { return r.path == "/frozen"; }) >= app_loads;
            };
            const bool crashed = tasks.run_until(
                true,
                [&] {
                    return seen_by_user() && watched.loads_began(loads, before) && !loads.loading("main") && frozen();
                },
                [&] { return loads.has_finished("main", asset("error.html#crash")); }, 10min);
            stop.request_stop();
            loop.get();
            ASSERT_TRUE(crashed) << "evals " << watched.evals << ", answered " << watched.answers
                                 << "; loads started: " << ::testing::PrintToString(loads.started("main"))
                                 << ", finished: " << ::testing::PrintToString(loads.finished("main"));
            // One automatic reload of the app URL, then the crash page.
            const auto finished = loads.finished("main");
            EXPECT_EQ(std::count(finished.begin(), finished.end(), app_url), 2);
            EXPECT_EQ(finished.back(), asset("error.html#crash"));
        },
        watched);
}

TEST_F(WatchdogWindow, SilentPageThatStillAnswersIsKept) {
    serve("<title>app</title><p>never calls agent_alive</p>");
    std::atomic<int> probes{0};

    run_watched(
        [&](const app::WatchdogEnv& env, WatchdogTasks& tasks) {
            ASSERT_TRUE(shell::window_navigate("main", app_url));
            ASSERT_TRUE(loads.wait_finished("main", [&](const std::string& u) { return u == app_url; }));
            const size_t before = loads.started("main").size();
            std::stop_source stop;
            Background<void> loop([&] { app::watchdog_loop(env, stop.get_token()); }, [&] { stop.request_stop(); });
            // Two silences of 45 s, each answered by the page: time stands
            // while an answer is on its way, as it takes what real time it
            // takes.
            EXPECT_TRUE(tasks.run_until(
                true,
                [&] {
                    return seen_by_user() && watched.answers == watched.evals && watched.loads_began(loads, before) &&
                           !loads.loading("main");
                },
                [&] { return watched.evals >= 2 && watched.answers == watched.evals && state.loaded.load(); }, 10min));
            stop.request_stop();
            loop.get();
            EXPECT_EQ(probes, 0);
            EXPECT_EQ(loads.started("main"), std::vector<std::string>{app_url});  // nothing after the app
            EXPECT_TRUE(state.loaded.load());
        },
        watched,
        [&] {
            ++probes;
            return app::ProbeOutcome::Ok;
        });
}

TEST_F(WatchdogWindow, PageThatNeverFinishesLoadingShowsTheCrashPage) {
    // The page itself arrives, one of its images never does.
    serve(R"(<title>app</title><img src="/never.png">)");
    origin->held_path = "/never.png";

    run_watched([&](const app::WatchdogEnv&, WatchdogTasks& tasks) {
        ASSERT_TRUE(shell::window_navigate("main", app_url));
        // The load's guard runs out while the load still waits for its image.
        EXPECT_TRUE(tasks.run_until(
            false, [] { return true; }, [&] { return loads.has_finished("main", asset("error.html#crash")); }, 10min));
        EXPECT_EQ(loads.finished("main"), std::vector<std::string>{asset("error.html#crash")});
        origin->held.open();
    });
}

// The origin gone when the app page loads: the load fails, which is no
// loaded page; the window shows the error page with its reason (and its own
// retry) instead of the web view's bare error text.
TEST_F(WatchdogWindow, FailedLoadOfTheAppShowsTheErrorPage) {
    serve_nothing();

    run_watched([&](const app::WatchdogEnv&, WatchdogTasks&) {
        ASSERT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u.ends_with("index.html"); }));
        ASSERT_TRUE(shell::window_navigate("main", app_url));
        EXPECT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u == asset("error.html#offline"); }))
            << ::testing::PrintToString(loads.finished("main"));
        for (const std::string& u : loads.finished("main")) EXPECT_NE(u, app_url) << "a failed load counted as shown";
        EXPECT_FALSE(state.loaded.load());
    });
}

}  // namespace
