#include "shared_browser.h"

#include <gtest/gtest.h>

#include "browser/launch.h"
#include "browser/processes.h"
#include "support/test_browser.h"
#include "support/wait.h"

namespace browser_test {

using namespace std::chrono_literals;

namespace {

std::unique_ptr<browser::BrowserSession> g_session;

// Closes the shared browser when the program's tests are done and waits for
// its clean-up, so no profile folder outlives the run.
class CloseSharedBrowser : public ::testing::Environment {
public:
    void TearDown() override {
        g_session.reset();
        (void)browser::browser_wait_cleanups(testing_support::kWaitLimit);
    }
};
const auto* g_close = ::testing::AddGlobalTestEnvironment(new CloseSharedBrowser);

}  // namespace

browser::BrowserSession& shared_session() {
    if (!g_session) {
        testing_support::ScopedTestBrowser wrapper;
        auto launched = browser::browser_launch(std::make_shared<browser::BrowserProcesses>(), {}, core::real_clock(),
                                                testing_support::kTestBrowserLimits);
        if (!launched) {
            ADD_FAILURE() << launched.error();
            std::abort();
        }
        g_session = std::move(*launched);
    }
    return *g_session;
}

testing_support::HttpServer& fixture_server() {
    static testing_support::HttpServer server;
    return server;
}

nlohmann::json evaluate(browser::BrowserSession& session, const std::string& expression) {
    auto reply = browser::cdp_call(*session.connection, "Runtime.evaluate", session.page_session_id,
                                   {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    EXPECT_TRUE(reply) << (reply ? "" : reply.error());
    if (!reply) return nullptr;
    return (*reply)["result"].value("value", nlohmann::json());
}

void open_page(browser::BrowserSession& session, const std::string& url) {
    browser::browser_reset_page(*session.events);
    auto reply = browser::cdp_call(*session.connection, "Page.navigate", session.page_session_id, {{"url", url}});
    ASSERT_TRUE(reply) << reply.error();
    auto deadline = std::chrono::steady_clock::now() + testing_support::kWaitLimit;
    while (!browser::browser_page_loaded(*session.events)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "page did not load: " << url;
        // Waits on the page itself rather than on time.
        (void)browser::cdp_call(*session.connection, "Runtime.evaluate", session.page_session_id,
                                {{"expression", "new Promise(r => document.readyState === 'complete' ? r() : "
                                                "addEventListener('load', () => r()))"},
                                 {"awaitPromise", true}});
    }
}

}  // namespace browser_test
