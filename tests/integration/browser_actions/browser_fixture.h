#pragma once
// One real browser per test program, launched through the test wrapper (no
// outside network), and a loopback server with the fixture pages.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "browser/actions.h"
#include "browser/request.h"
#include "browser/session.h"
#include "support/http_server.h"
#include "support/test_browser.h"

namespace browser_actions_test {

struct DecodedImage {
    int width = 0, height = 0;
    std::string format;  // "jpeg"
};
// Decodes base64 image data with gdk-pixbuf; none when it does not decode.
std::optional<DecodedImage> decode_image(const std::string& base64);

class SharedBrowser : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static testing_support::HttpServer& server() { return *s_server; }
    static browser::BrowserSession& session() { return *s_session; }

    // Runs one action on the shared session.
    static core::Expected<browser::BrowserOutput> run(browser::BrowserRequest request, std::stop_token stop = {});
    static browser::BrowserRequest open(const std::string& path);
    static browser::BrowserRequest action(browser::BrowserAction code);
    // The report's first line for a fixture page: "{url} (200) \"{title}\"".
    static std::string page_line(const std::string& path, const std::string& title, int status = 200);

private:
    static std::unique_ptr<testing_support::ScopedTestBrowser> s_browser_env;
    static std::unique_ptr<testing_support::HttpServer> s_server;
    static std::unique_ptr<browser::BrowserSession> s_session;
};

// Checks an action's outcome: either its exact error text, or its report
// matching a regular expression (ECMAScript, whole text) and whether an image
// came with it.
struct Expect {
    std::string pattern;  // whole-text regex of the report, or the exact error
    bool error = false;
    bool image = false;
};
void check(const core::Expected<browser::BrowserOutput>& outcome, const Expect& expect);
// A literal text as a regex.
std::string lit(const std::string& text);

}  // namespace browser_actions_test
