// What a real browser will not readily produce, against a fake DevTools
// pipe: oversized and empty screenshots and the quality steps, failing
// commands in the middle of a sequence, a page that never answers the
// report's address question, the order of a screenshot report's
// commands, and hundreds of requests in flight at once.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/action_steps.h"
#include "browser/actions.h"
#include "browser/dialogs.h"
#include "browser/emulation.h"
#include "browser/key_events.h"
#include "browser/page_events.h"
#include "browser/pipe.h"
#include "browser/report.h"
#include "browser/screenshot.h"
#include "browser/session.h"
#include "support/fake_devtools.h"
#include "support/jump_clock.h"
#include "support/test_browser.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A session on a fake endpoint that answers each command with what the
// test's answer function gives: a reply object ({"result": ...} or
// {"error": ...}), or null for no answer at all.
class FakePage {
public:
    using Answer = std::function<json(const std::string& method, const json& params)>;

    explicit FakePage(Answer answer) : m_answer(std::move(answer)) {
        auto [from, to] = m_server.take_client_ends();
        session.events = std::make_shared<browser::PageEvents>();
        // The sanitizer tree on a busy machine takes seconds to move a 1.5 MB
        // screenshot reply, and these tests are about what the page answers,
        // not how fast: the replies get the tests' long limit.
        session.connection = browser::cdp_open(
                                 std::make_shared<browser::CdpPipe>(from, to), [](auto&, auto&, auto&, auto&) {},
                                 core::real_clock(), testing_support::kTestBrowserLimits.reply)
                                 .value();
        session.page_session_id = "page-1";
        m_responder = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                auto frame = m_server.next_frame(100ms);
                if (!frame) continue;
                json request = json::parse(*frame);
                {
                    std::lock_guard lock(m_mutex);
                    m_seen.push_back(request);
                }
                json reply = m_answer(request["method"].get<std::string>(), request["params"]);
                if (reply.is_null()) continue;
                reply["id"] = request["id"];
                m_server.send(reply.dump());
            }
        });
    }
    ~FakePage() {
        m_responder.request_stop();
        m_responder.join();
    }

    // "method params" of every command the page received, in order.
    std::vector<std::string> seen() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& r : m_seen) out.push_back(r["method"].get<std::string>() + " " + r["params"].dump());
        return out;
    }

    browser::BrowserSession session;

private:
    testing_support::FakeDevTools m_server;
    Answer m_answer;
    std::mutex m_mutex;
    std::vector<json> m_seen;
    std::jthread m_responder;
};

json result(json value) { return {{"result", std::move(value)}}; }

TEST(FakePage, ScreenshotSteps) {
    const size_t LIMIT = browser::SCREENSHOT_MAX_CHARS;
    struct Case {
        const char* name;
        std::vector<size_t> sizes;  // the data length the page sends per capture
        std::string outcome;        // "WxH" or the error
        size_t captures;
    };
    const Case cases[] = {
        {"exactly the limit at the first step", {LIMIT}, "1280x800", 1},
        {"one more moves on; half size at step 4", {LIMIT + 1, LIMIT + 1, LIMIT + 1, 10}, "640x400", 4},
        {"step 5", {LIMIT + 1, LIMIT + 1, LIMIT + 1, LIMIT + 1, 10}, "448x280", 5},
        {"too large at every step",
         {LIMIT + 1, LIMIT + 1, LIMIT + 1, LIMIT + 1, LIMIT + 1},
         "The screenshot is too large to send even at low quality; try a smaller viewport or a selector.",
         5},
        {"empty data", {0}, "The browser returned an empty screenshot.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t capture = 0;
        FakePage page([&](const std::string&, const json&) {
            size_t n = c.sizes.at(std::min(capture++, c.sizes.size() - 1));
            return result({{"data", std::string(n, 'A')}});
        });
        auto shot = browser::browser_screenshot(page.session, "", false);
        std::string got = shot ? std::to_string(shot->width) + "x" + std::to_string(shot->height) : shot.error();
        EXPECT_EQ(got, c.outcome);
        auto seen = page.seen();
        ASSERT_EQ(seen.size(), c.captures);
        EXPECT_EQ(seen[0], R"(Page.captureScreenshot {"format":"jpeg","fromSurface":true,"quality":70})");
        if (c.captures >= 4) {
            EXPECT_EQ(
                seen[3],
                R"(Page.captureScreenshot {"captureBeyondViewport":false,"clip":{"height":800.0,"scale":0.5,"width":1280.0,"x":0.0,"y":0.0},"format":"jpeg","fromSurface":true,"quality":35})");
        }
        if (shot) {
            EXPECT_EQ(shot->data.size(), c.sizes.at(c.captures - 1));
        }
    }
}

TEST(FakePage, FullPageAndFailingCommands) {
    // Layout metrics without a numeric height: the viewport's height.
    {
        FakePage page([](const std::string& method, const json&) {
            if (method == "Page.getLayoutMetrics") return result({{"cssContentSize", {{"width", 10}}}});
            return result({{"data", "AAAA"}});
        });
        page.session.width = 700;
        page.session.height = 500;
        auto shot = browser::browser_screenshot(page.session, "", true);
        ASSERT_TRUE(shot) << shot.error();
        EXPECT_EQ(shot->width, 700u);
        EXPECT_EQ(shot->height, 500u);
        EXPECT_EQ(
            page.seen().at(1),
            R"(Page.captureScreenshot {"captureBeyondViewport":true,"clip":{"height":500.0,"scale":1.0,"width":700.0,"x":0.0,"y":0.0},"format":"jpeg","fromSurface":true,"quality":70})");
    }
    struct Case {
        const char* name;
        std::function<core::Expected<void>(browser::BrowserSession&)> run;
        const char* failing;  // the method that fails
        const char* error;
        size_t commands;  // sent in all
    };
    const Case cases[] = {
        {"a failed capture",
         [](auto& s) {
             auto r = browser::browser_screenshot(s, "", false);
             return r ? core::ok() : core::fail(r.error());
         },
         "Page.captureScreenshot", "Page.captureScreenshot failed: Unable to capture screenshot", 1},
        {"a failed key down sends no key up", [](auto& s) { return browser::browser_press_keys(s, "Enter"); },
         "Input.dispatchKeyEvent", "Input.dispatchKeyEvent failed: Unable to capture screenshot", 1},
        {"a failed device metric sends nothing more", [](auto& s) { return browser::browser_emulate_device(s); },
         "Emulation.setDeviceMetricsOverride",
         "Emulation.setDeviceMetricsOverride failed: Unable to capture screenshot", 1},
        {"a failed touch setting", [](auto& s) { return browser::browser_emulate_device(s); },
         "Emulation.setTouchEmulationEnabled",
         "Emulation.setTouchEmulationEnabled failed: Unable to capture screenshot", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePage page([&](const std::string& method, const json&) {
            if (method == c.failing)
                return json{{"error", {{"code", -32000}, {"message", "Unable to capture screenshot"}}}};
            return result(json::object());
        });
        page.session.user_agent = "Agent";
        auto outcome = c.run(page.session);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_EQ(page.seen().size(), c.commands);
    }
}

// While the page moves on to its next document the browser refuses page
// commands; they go again and answer for the page that is there, within a
// limit of the session's clock.
TEST(FakePage, CommandsRefusedWhileThePageMovesOnGoAgain) {
    struct Case {
        const char* name;
        bool full_page;  // the layout question first, through the plain page call
        int refusals;    // of each command, before it is answered
        std::string outcome;
    };
    const Case cases[] = {
        {"the picture, refused twice", false, 2, "1280x800"},
        {"the layout and the picture, each refused once", true, 1, "1280x800"},
        {"refused past the limit", false, 1000000, "Page.captureScreenshot failed: Not attached to an active page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, int> refused;
        testing_support::JumpClock clock;
        FakePage page([&](const std::string& method, const json&) {
            if (refused[method]++ < c.refusals) {
                // Each refusal takes a while, so that the limit comes after
                // dozens of them rather than tens of thousands.
                clock.advance(std::chrono::seconds(10));
                return json{{"error", {{"code", -32000}, {"message", "Not attached to an active page"}}}};
            }
            if (method == "Page.getLayoutMetrics") return result({{"cssContentSize", {{"height", 800}}}});
            return result({{"data", "AAAA"}});
        });
        page.session.clock = &clock;
        auto shot = browser::browser_screenshot(page.session, "", c.full_page);
        EXPECT_EQ(shot ? std::to_string(shot->width) + "x" + std::to_string(shot->height) : shot.error(), c.outcome);
        if (c.refusals < 10) {
            EXPECT_EQ(page.seen().size(), size_t((c.full_page ? 2 : 1) * (c.refusals + 1)));
        }
    }
}

// The browser never answers a capture that was still pending when the page
// committed its next document: the capture goes again, for the page that
// came. Each capture here is lost that way but the last.
TEST(FakePage, ACaptureLostToTheNextDocumentGoesAgain) {
    for (int lost : {1, 3}) {
        SCOPED_TRACE(lost);
        std::atomic<int> captures = 0;
        std::shared_ptr<browser::PageEvents> events = std::make_shared<browser::PageEvents>();
        FakePage page([&](const std::string& method, const json&) {
            if (method != "Page.captureScreenshot") return result(json::object());
            if (++captures > lost) return result({{"data", "BBBB"}});
            std::lock_guard lock(events->mutex);
            ++events->commit_counter;
            return json();
        });
        page.session.events = events;
        auto shot = browser::browser_screenshot(page.session, "", false);
        ASSERT_TRUE(shot) << shot.error();
        EXPECT_EQ(shot->data, "BBBB");
        EXPECT_EQ(captures.load(), lost + 1);
    }
}

TEST(FakePage, AReportWithoutAnAnswerFromThePage) {
    // The plain report, and the screenshot's whose question went out before
    // the picture: either waits three seconds of the session's clock from
    // when it needs the answer.
    struct Case {
        const char* name;
        std::function<browser::BrowserOutput(browser::BrowserSession&)> run;
        std::string text;
        bool image;
    };
    const Case cases[] = {
        {"report", [](auto& s) { return browser::browser_finish_report(s, "Done.", std::nullopt); },
         "http://127.0.0.1:9/now \"\"\nDone.\n\nProblems seen:\n- error: late (x2)", false},
        {"screenshot report",
         [](auto& s) {
             auto out = browser::browser_screenshot_report(s, "", false, "Done.");
             return out ? std::move(*out) : browser::BrowserOutput{out.error(), std::nullopt};
         },
         "http://127.0.0.1:9/now \"\"\nDone.\nScreenshot attached (1280x800 px, JPEG).\n\nProblems seen:\n- error: "
         "late (x2)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Never answers the page's address question.
        FakePage page([](const std::string& method, const json&) {
            return method == "Page.captureScreenshot" ? result({{"data", "AAAA"}}) : json();
        });
        {
            std::lock_guard lock(page.session.events->mutex);
            page.session.events->current_url = "http://127.0.0.1:9/now";
            page.session.events->loaded = true;
            page.session.events->problems.push_back({"error", "late", 2});
        }
        core::ManualClock clock;
        page.session.clock = &clock;
        const auto start = clock.now();
        testing_support::Background<browser::BrowserOutput> report([&] { return c.run(page.session); },
                                                                   [&] { clock.advance(1h); });
        ASSERT_TRUE(clock.await_deadline(start + 3s));
        EXPECT_FALSE(report.ready());
        clock.advance(3s);
        browser::BrowserOutput out = report.get();
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(out.image.has_value(), c.image);
    }
}

TEST(FakePage, AScreenshotReportAsksForTheAddressWhileThePictureIsTaken) {
    // The page holds the picture until the address question has come: the
    // question goes out right behind the capture command, not after its
    // reply. A failed picture fails the action whatever the page answered.
    for (bool capture_fails : {false, true}) {
        SCOPED_TRACE(capture_fails ? "failed capture" : "capture");
        testing_support::FakeDevTools server;
        auto [from, to] = server.take_client_ends();
        browser::BrowserSession session;
        session.events = std::make_shared<browser::PageEvents>();
        {
            std::lock_guard lock(session.events->mutex);
            session.events->loaded = true;
        }
        session.connection = browser::cdp_open(
                                 std::make_shared<browser::CdpPipe>(from, to), [](auto&, auto&, auto&, auto&) {},
                                 core::real_clock(), testing_support::kTestBrowserLimits.reply)
                                 .value();
        session.page_session_id = "page-1";
        testing_support::Background<core::Expected<browser::BrowserOutput>> action(
            [&] { return browser::browser_screenshot_report(session, "", false, "Shot."); }, [&] { server.drop(); });

        auto capture = server.next_frame();
        ASSERT_TRUE(capture);
        json capture_request = json::parse(*capture);
        EXPECT_EQ(capture_request["method"], "Page.captureScreenshot");
        auto question = server.next_frame();
        ASSERT_TRUE(question) << "no question before the picture came";
        json question_request = json::parse(*question);
        EXPECT_EQ(question_request["method"], "Runtime.evaluate");
        const json address = {"http://127.0.0.1:9/a", "  Title "};
        server.send(
            json{{"id", question_request["id"]}, {"result", {{"result", {{"type", "object"}, {"value", address}}}}}}
                .dump());
        server.send(capture_fails ? json{{"id", capture_request["id"]},
                                         {"error", {{"code", -32000}, {"message", "Unable to capture screenshot"}}}}
                                        .dump()
                                  : json{{"id", capture_request["id"]}, {"result", {{"data", "AAAA"}}}}.dump());

        auto out = action.get();
        if (capture_fails) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), "Page.captureScreenshot failed: Unable to capture screenshot");
            continue;
        }
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->text, "http://127.0.0.1:9/a \"Title\"\nShot.\nScreenshot attached (1280x800 px, JPEG).");
        ASSERT_TRUE(out->image);
        EXPECT_EQ(out->image->data, "AAAA");
    }
}

// A step back that the browser starts long after it answered the command,
// as a busy machine does: the report is of the page gone back to, once it
// has loaded, not of the page that was left.
TEST(FakePage, BackReportsThePageItWentBackToWhenItsLoadStartsLate) {
    const std::string before = "http://127.0.0.1:9/before", now = "http://127.0.0.1:9/now";
    std::atomic<bool> stepped{false}, arrived{false};
    FakePage page([&](const std::string& method, const json&) -> json {
        if (method == "Page.getNavigationHistory")
            return result(
                {{"currentIndex", 1},
                 {"entries", json::array({json{{"id", 7}, {"url", before}}, json{{"id", 8}, {"url", now}}})}});
        if (method == "Page.navigateToHistoryEntry") stepped = true;
        if (method == "Runtime.evaluate") {
            const json address = arrived ? json{before, "Before"} : json{now, ""};
            return result({{"result", {{"type", "object"}, {"value", address}}}});
        }
        return result(json::object());
    });
    browser::PageEvents& events = *page.session.events;
    {
        std::lock_guard lock(events.mutex);
        events.page_session_id = page.session.page_session_id;
        events.main_frame_id = "main";
        events.current_url = now;
        events.loaded = true;
    }
    auto event = [&](const std::string& method, const json& params) {
        browser::browser_on_cdp_event(events, *page.session.connection, page.session.page_session_id, method, params);
    };
    core::ManualClock clock;
    page.session.clock = &clock;
    browser::BrowserRequest request;
    request.action = browser::BrowserAction::Back;
    testing_support::Background<core::Expected<browser::BrowserOutput>> action(
        [&] { return browser::browser_run_action(page.session, request); }, [&] { clock.advance(1h); });
    // Moves the session's clock on in small steps while the action waits on
    // it, until `total` has passed or the action is done; never while a
    // command is unanswered, so that each answer tells the page as it was
    // when the command went out.
    browser::CdpConnection& connection = *page.session.connection;
    auto answered = [&] {
        std::lock_guard lock(connection.pending_mutex);
        return connection.pending.empty();
    };
    auto pass = [&](std::chrono::milliseconds total) {
        for (auto passed = 0ms; passed < total; passed += 50ms) {
            ASSERT_TRUE(
                clock.await([&](const auto& parked) { return (!parked.empty() && answered()) || action.ready(); }));
            if (action.ready()) return;
            clock.advance(50ms);
        }
    };
    ASSERT_TRUE(testing_support::wait_for([&] { return stepped.load(); }));
    pass(1s);
    event("Page.frameStartedLoading", {{"frameId", "main"}});
    event("Page.frameNavigated", {{"frame", {{"id", "main"}, {"url", before}}}});
    arrived = true;
    pass(1s);
    event("Page.loadEventFired", json::object());
    pass(5s);
    auto out = action.get();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->text, before + " \"Before\"\nWent back one page.");
}

TEST(FakePage, AnAbandonedActionSendsNothingMore) {
    FakePage page([](const std::string&, const json&) { return result(json::object()); });
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(browser::browser_press_keys(page.session, "Enter", stop.get_token()));
    EXPECT_FALSE(browser::browser_screenshot(page.session, "", false, stop.get_token()));
    EXPECT_FALSE(browser::browser_screenshot_report(page.session, "", false, "", stop.get_token()));
    // The page would have answered; it was never asked.
    ASSERT_TRUE(browser::browser_press_keys(page.session, "Tab"));
    auto seen = page.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].starts_with("Input.dispatchKeyEvent")) << seen[0];
    EXPECT_NE(seen[0].find("\"Tab\""), std::string::npos) << seen[0];
}

TEST(FakePage, TheNetworkListingOfMoreRequestsInFlightThanItShows) {
    const json address = {{"type", "object"}, {"value", json::array({"http://127.0.0.1:9/now", "Now"})}};
    FakePage page([&](const std::string& method, const json&) {
        return method == "Runtime.evaluate" ? result({{"result", address}}) : json();
    });
    browser::PageEvents& events = *page.session.events;
    events.page_session_id = page.session.page_session_id;
    events.loaded = true;
    auto event = [&](const std::string& method, const json& params) {
        browser::browser_on_cdp_event(events, *page.session.connection, page.session.page_session_id, method, params);
    };
    auto start = [&](const std::string& id, double time) {
        event("Network.requestWillBeSent",
              {{"requestId", id}, {"timestamp", time}, {"type", "Fetch"}, {"request", {{"url", "http://h/" + id}}}});
    };
    // 200 finished, then 250 in flight, each started before the one seen
    // ahead of it: the listing orders them by their start.
    for (int i = 0; i < 200; ++i) {
        start("f" + std::to_string(i), 1);
        event("Network.loadingFinished", {{"requestId", "f" + std::to_string(i)}, {"timestamp", 1}});
    }
    for (int i = 0; i < 250; ++i) start("p" + std::to_string(i), 1000 - i);

    std::string newest;
    for (int i = 199; i >= 0; --i) newest += "\nGET pending fetch http://h/p" + std::to_string(i);
    auto expected = [&](int earlier) {
        return "http://127.0.0.1:9/now \"Now\"\nRequests since the last check (method, status, type, url, "
               "time):\n[... " +
               std::to_string(earlier) + " earlier requests ...]" + newest;
    };
    browser::BrowserRequest request;
    request.action = browser::BrowserAction::Network;
    browser::DialogHold dialogs(page.session, {});
    auto listed = browser::browser_network({page.session, request, 0, {}, dialogs});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->text, expected(250));
    // The finished ones were taken; those in flight stay for the next listing.
    listed = browser::browser_network({page.session, request, 0, {}, dialogs});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->text, expected(50));
}

}  // namespace
