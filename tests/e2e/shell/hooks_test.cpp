// Navigation, new-window and page-load hooks in a real window.
#include "shell_app_harness.h"

namespace shell_e2e {
namespace {

TEST_F(ShellApp, NavigationHookDecidesAndNewWindowsAreAlwaysDenied) {
    auto app = launch(server->url("/nav.html?step=1"), {{"SHELL_TEST_DENY", "forbidden"}});
    ASSERT_TRUE(app);
    const std::string first = server->url("/nav.html?step=1");
    const std::string second = server->url("/nav.html?step=2");
    const std::string forbidden = server->url("/forbidden.html");

    auto opened = wait_for(*app, "report", [](const Json& j) { return j["data"].contains("opened_is_null"); });
    ASSERT_TRUE(opened) << app->stderr_text();
    EXPECT_EQ((*opened)["data"]["opened_is_null"], true);

    // The denied navigation: the page is still there and answering after it.
    auto denied = wait_for(*app, "navigation", [](const Json& j) { return j["allowed"] == false; });
    ASSERT_TRUE(denied);
    EXPECT_EQ((*denied)["url"], forbidden);
    const auto before = app->stdout_lines().size();
    auto alive = wait_for(*app, "report", [&](const Json& j) { return j["data"].contains("alive"); });
    ASSERT_TRUE(alive);
    ASSERT_TRUE(app->wait_for_line(
        [&, seen = size_t(0)](const std::string& line) mutable {
            return ++seen > before && parse_line(line).value("kind", "") == "report";
        },
        LIMIT));
    EXPECT_EQ(server->count([](const testing_support::HttpRequest& r) { return r.path == "/forbidden.html"; }), 0u);

    // The first load is not the page navigating; the second one is, asked
    // when it starts and again, as the top frame's, at its response. The
    // denied one never gets that far. Scripts navigated on their own.
    std::vector<std::string> navigations;
    for (const Json& n : lines(*app, "navigation")) {
        navigations.push_back(n["url"].get<std::string>() + " " + n["frame"].get<std::string>() +
                              (n["allowed"] == true ? " allowed" : " denied"));
        EXPECT_EQ(n["gesture"], false);
    }
    std::vector<std::string> expected = {second + " unknown allowed", second + " top allowed",
                                         forbidden + " unknown denied"};
    EXPECT_EQ(navigations, expected);

    // New windows: refused, but the hook saw both targets; nothing was fetched.
    std::vector<std::string> targets;
    for (const Json& n : lines(*app, "new_window")) {
        targets.push_back(n["url"]);
        EXPECT_EQ(n["gesture"], false);
    }
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{server->url("/blank-target.html"), server->url("/popup.html")}));
    EXPECT_EQ(server->count([](const testing_support::HttpRequest& r) {
        return r.path == "/popup.html" || r.path == "/blank-target.html";
    }),
              0u);

    // Page loads: started and finished for both pages, in order.
    std::vector<std::string> loads;
    for (const Json& l : lines(*app, "page_load"))
        loads.push_back(l["state"].get<std::string>() + " " + l["url"].get<std::string>());
    std::vector<std::string> expected_loads = {"started " + first, "finished " + first, "started " + second,
                                               "finished " + second};
    EXPECT_EQ(loads, expected_loads);
}

TEST_F(ShellApp, FailedLoadIsReportedAsFailedNeverAsFinished) {
    std::string gone;
    {
        testing_support::HttpServer closed;
        gone = closed.url("/");
    }
    auto app = launch(gone, {{"SHELL_TEST_AFTER_FAILURE", server->url("/idle.html")}});
    ASSERT_TRUE(app);
    auto failed = wait_for(*app, "page_load", [](const Json& j) { return j["state"] == "failed"; });
    ASSERT_TRUE(failed) << app->stderr_text();
    EXPECT_EQ((*failed)["url"], gone);
    // The window is still usable: a page loads after the failure.
    ASSERT_TRUE(wait_for(*app, "page_load", [&](const Json& j) {
        return j["state"] == "finished" && j["url"] == server->url("/idle.html");
    }));
    std::vector<std::string> loads;
    for (const Json& l : lines(*app, "page_load"))
        loads.push_back(l["state"].get<std::string>() + " " + l["url"].get<std::string>());
    EXPECT_EQ(loads,
              (std::vector<std::string>{"started " + gone, "failed " + gone, "started " + server->url("/idle.html"),
                                        "finished " + server->url("/idle.html")}));
}

}  // namespace
}  // namespace shell_e2e
