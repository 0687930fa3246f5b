// The guards of a real window "main" and the payment window, with a loopback
// app origin and the link recorder in place of the desktop's browser.
#include <algorithm>

#include <gtest/gtest.h>

#include "app/navigation.h"
#include "harness.h"
#include "shell/main_thread.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using namespace window_e2e;
using testing_support::wait_for;

constexpr const char* APP_PAGE = R"(<!doctype html><meta charset="utf-8"><title>app</title>
<a id="same" href="/other?q=1">same origin</a>
<a id="other" href="OTHER">same host, another port</a>
<a id="ftp" href="ftp://files.example/x">ftp</a>
<a id="blank" href="about:blank">blank</a>
<a id="tab" href="https://example.com/tab" target="_blank">new tab</a>
<a id="mail" href="mailto:help@quelt.example">mail</a>)";

shell::WindowSpec main_window(const std::string& app_url, LoadLog& loads) {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.title = "Quelt Agent";
    spec.width = 900;
    spec.height = 700;
    spec.url = app_url;
    spec.on_navigation = [app_url](const shell::NavigationRequest& n) { return app::main_on_navigation(app_url, n); };
    spec.on_new_window = [](const shell::NavigationRequest& n) { app::deny_new_window(n); };
    spec.on_page_load = [&loads](shell::PageLoad e, const std::string& url) { loads.add("main", e, url); };
    return spec;
}

void click(const std::string& id) {
    auto r = eval("main", "document.getElementById('" + id + "').click(); 1");
    EXPECT_TRUE(r) << id << ": " << r.error();
}

std::string main_url() { return shell::window_url("main").value_or(""); }

TEST(MainWindowGuard, KeepsTheAppAndHandsEverythingElseOut) {
    ASSERT_TRUE(desktop());
    testing_support::HttpServer origin, elsewhere;
    const std::string app_url = origin.url("/");
    std::string page = APP_PAGE;
    page.replace(page.find("OTHER"), 5, elsewhere.url("/page"));
    serve_page(origin, "/", page);
    serve_page(origin, "/other", "<title>other</title>");
    close_unmatched(origin);
    close_unmatched(elsewhere);
    clear_recorded_links();
    LoadLog loads;

    run_shell(
        app_url, [&] { return shell::create_window(main_window(app_url, loads)); },
        [&] {
            ASSERT_TRUE(loads.wait_finished("main", [&](const std::string& u) { return u == app_url; }));

            // Another path and a query of the app origin stay in the window.
            click("same");
            ASSERT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u.ends_with("/other?q=1"); }));
            ASSERT_TRUE(shell::window_navigate("main", app_url));
            ASSERT_TRUE(wait_for([&] { return loads.finished("main").size() >= 3; }));

            // A "%" that starts no escape is kept by the web view as it is: such
            // an address of the app stays in the window, and the program can
            // send the window there.
            ASSERT_TRUE(eval("main", "location.href = '/other?q=100%'; 1"));
            ASSERT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u.ends_with("/other?q=100%"); }));
            ASSERT_TRUE(shell::window_navigate("main", app_url + "other#50%"));
            ASSERT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u.ends_with("/other#50%"); }));
            ASSERT_TRUE(shell::window_navigate("main", app_url));
            ASSERT_TRUE(wait_for([&] { return loads.finished("main").size() >= 6; }));

            // ftp is refused and opens nothing; the next web link is the first
            // one the desktop receives, and the window stays where it was.
            click("ftp");
            click("other");
            ASSERT_TRUE(wait_links(1));
            EXPECT_EQ(recorded_links(), std::vector<std::string>{elsewhere.url("/page")});
            EXPECT_EQ(main_url(), app_url);
            // Which frame navigates is known at the response: the other origin
            // was asked, but its page never showed in the window.
            for (const std::string& u : loads.finished("main")) EXPECT_FALSE(u.starts_with(elsewhere.url("/"))) << u;

            // New windows: target=_blank and window.open go to the desktop.
            click("tab");
            ASSERT_TRUE(wait_links(2));
            ASSERT_TRUE(eval("main", "window.open('https://example.com/popup'); 1"));
            ASSERT_TRUE(wait_links(3));
            click("mail");
            ASSERT_TRUE(wait_links(4));
            EXPECT_EQ(recorded_links(),
                      (std::vector<std::string>{elsewhere.url("/page"), "https://example.com/tab",
                                                "https://example.com/popup", "mailto:help@quelt.example"}));
            EXPECT_EQ(main_url(), app_url);

            // The command reports what the guards drop.
            auto opened = shell::invoke([] { return app::agent_open_url("HTTPS://example.com/cmd"); }).get();
            EXPECT_TRUE(opened) << opened.error();
            ASSERT_TRUE(wait_links(5));
            EXPECT_EQ(recorded_links().back(), "https://example.com/cmd");
            auto refused = shell::invoke([] { return app::agent_open_url("file:///etc/passwd"); }).get();
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), "only http, https and mailto links open outside the app");

            // about:blank is allowed.
            click("blank");
            EXPECT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u == "about:blank"; }));
            EXPECT_EQ(recorded_links().size(), 5u);
        });
}

// Frames inside the app page (a widget, a video) live in their frames: their
// own loads and moves to other origins stay there, and what a script opens
// or navigates to without the user's gesture never reaches the desktop.
TEST(MainWindowGuard, FramesStayInTheirFramesAndScriptsOpenNothingOutside) {
    ASSERT_TRUE(desktop());
    testing_support::HttpServer origin, widget, third, elsewhere;
    const std::string app_url = origin.url("/");
    serve_page(origin, "/",
               "<title>app</title><iframe src=\"" + widget.url("/widget") + R"("></iframe>
<script>
if (location.search === '?leave') addEventListener('load', function () { location.href = ')" +
                   elsewhere.url("/auto") + R"('; });
</script>)");
    serve_page(widget, "/widget",
               R"(<title>widget</title><script>
for (var i = 0; i < 5; i++) window.open('https://popup.example/' + i);
addEventListener('load', function () { location.href = ')" +
                   third.url("/next") + R"('; });
</script>)");
    serve_page(third, "/next", "<title>next</title><script>window.open('https://popup.example/next');</script>");
    for (auto* s : {&origin, &widget, &third, &elsewhere}) close_unmatched(*s);
    clear_recorded_links();
    LoadLog loads;

    run_shell(
        app_url, [&] { return shell::create_window(main_window(app_url, loads)); },
        [&] {
            ASSERT_TRUE(loads.wait_finished("main", [&](const std::string& u) { return u == app_url; }));
            // The widget loaded in its frame, then moved itself to a third origin.
            EXPECT_TRUE(third.wait_for_request([](const auto& r) { return r.path == "/next"; }));
            EXPECT_EQ(widget.count([](const auto& r) { return r.path == "/widget"; }), 1u);

            // The top frame sent elsewhere by a script alone: refused, nothing opens.
            loads.clear();
            ASSERT_TRUE(shell::window_navigate("main", app_url + "?leave"));
            EXPECT_TRUE(elsewhere.wait_for_request([](const auto& r) { return r.path == "/auto"; }));
            EXPECT_TRUE(wait_for([&] {
                const auto f = loads.finished("main");
                return std::count(f.begin(), f.end(), app_url + "?leave") == 2;  // its load, and the refused one
            }));
            EXPECT_EQ(main_url(), app_url + "?leave");

            // A link the user follows still opens outside: the desktop's first
            // and only link, so nothing before it reached the desktop.
            ASSERT_TRUE(eval("main", "var a = document.createElement('a'); a.href = '" + elsewhere.url("/asked") +
                                         "'; document.body.appendChild(a); a.click(); 1"));
            ASSERT_TRUE(wait_links(1));
            EXPECT_EQ(recorded_links(), std::vector<std::string>{elsewhere.url("/asked")});
            EXPECT_EQ(main_url(), app_url + "?leave");
        });
}

TEST(PaymentWindow, ReusedAndClosedWhenThePaymentReturns) {
    ASSERT_TRUE(desktop());
    testing_support::HttpServer origin;
    const std::string app_url = origin.url("/");
    serve_page(origin, "/", "<title>app</title>");
    serve_page(origin, "/done", "<title>done</title>");
    close_unmatched(origin);
    LoadLog loads;

    run_shell(
        app_url, [&] { return shell::create_window(main_window(app_url, loads)); },
        [&] {
            ASSERT_TRUE(loads.wait_finished("main", [&](const std::string& u) { return u == app_url; }));
            auto first = shell::invoke([&] { return app::agent_pay(app_url, "https://127.0.0.1:9/first"); }).get();
            ASSERT_TRUE(first) << first.error();
            ASSERT_TRUE(shell::window_exists("payment"));
            auto second = shell::invoke([&] { return app::agent_pay(app_url, "https://127.0.0.1:9/second"); }).get();
            ASSERT_TRUE(second) << second.error();
            EXPECT_TRUE(
                wait_for([] { return shell::window_url("payment").value_or("") == "https://127.0.0.1:9/second"; }));
            EXPECT_TRUE(wait_for([] { return shell::window_is_focused("payment").value_or(false); }));
            auto windows = desktop()->find_windows({"--name", "^\xd9\xbe\xd8\xb1\xd8\xaf\xd8\xa7\xd8\xae\xd8\xaa$"});
            EXPECT_EQ(windows.size(), 1u) << "one payment window";

            // The provider sends the window back to the app origin with a query.
            ASSERT_TRUE(eval("payment", "location.href = '" + app_url + "done?paid=1'; 1"));
            EXPECT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u.ends_with("/done?paid=1"); }));
            EXPECT_TRUE(wait_for([] { return !shell::window_exists("payment"); }));
            EXPECT_TRUE(wait_for([] { return shell::window_is_focused("main").value_or(false); }));
            EXPECT_EQ(origin.count([](const auto& r) { return r.path == "/done"; }), 1u);
        });
}

TEST(PaymentWindow, ServerRedirectBackNeverLoadsThere) {
    ASSERT_TRUE(desktop());
    testing_support::HttpServer origin, provider;
    const std::string app_url = origin.url("/");
    serve_page(origin, "/", "<title>app</title>");
    serve_page(origin, "/done", "<title>done</title>");
    provider.handle("GET", "/pay", [&](const testing_support::HttpRequest&) {
        testing_support::HttpReply reply{302, "", "text/plain", {}};
        reply.headers.emplace("Connection", "close");
        reply.headers.emplace("Location", app_url + "done?order=7");
        return reply;
    });
    LoadLog loads;

    run_shell(
        app_url, [&] { return shell::create_window(main_window(app_url, loads)); },
        [&] {
            ASSERT_TRUE(loads.wait_finished("main", [&](const std::string& u) { return u == app_url; }));
            // An http provider page, as a payment site may link to one; the
            // command itself only opens https addresses.
            ASSERT_TRUE(shell::invoke([&] {
                            return shell::create_window(app::payment_window_spec(app_url, provider.url("/pay")));
                        }).get());
            EXPECT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u.ends_with("/done?order=7"); }));
            EXPECT_TRUE(wait_for([] { return !shell::window_exists("payment"); }));
            EXPECT_EQ(origin.count([](const auto& r) { return r.path == "/done"; }), 1u);
        });
}

}  // namespace
