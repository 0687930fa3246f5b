#pragma once
// One real browser for the whole test program, launched on first use, and a
// loopback server for the fixture pages.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "browser/session.h"
#include "support/http_server.h"

namespace browser_test {

browser::BrowserSession& shared_session();
testing_support::HttpServer& fixture_server();

// Runtime.evaluate on the page, by value and awaiting promises; the result's
// "result" -> "value".
nlohmann::json evaluate(browser::BrowserSession& session, const std::string& expression);
// Navigates and waits (with a deadline) until the page has loaded.
void open_page(browser::BrowserSession& session, const std::string& url);

}  // namespace browser_test
