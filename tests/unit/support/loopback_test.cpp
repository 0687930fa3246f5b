// The loopback servers of the tests and the demo: a port is one server's
// alone, and a second server on it stops with the reason.
#include "support/loopback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_api.h"
#include "support/http_server.h"

namespace {

using testing::HasSubstr;
using testing_support::FakeApi;

std::string bind_error(const std::function<void()>& bind) {
    try {
        bind();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "bound";
}

TEST(LoopbackServers, ASecondServerOnATakenPortStopsWithPortInUse) {
    FakeApi first;
    first.set_default("GET", "/who", {200, "first"});
    const int port = first.port();
    const std::string in_use = "127.0.0.1:" + std::to_string(port) + ": port in use";
    EXPECT_THAT(bind_error([&] { FakeApi second(port); }), HasSubstr(in_use));
    EXPECT_THAT(bind_error([&] {
                    httplib::Server plain;
                    testing_support::bind_loopback(plain, port);
                }),
                HasSubstr(in_use));
    // The first one still has every request to itself.
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 8; ++i) {
        auto r = client.Get("/who");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "first");
    }
}

TEST(LoopbackServers, APortFreedAMomentAgoBindsAgain) {
    // A stopped server's connections linger in TIME_WAIT; the next server on
    // its port (a restarted service in a test) still binds.
    int port = 0;
    {
        testing_support::HttpServer server;
        server.serve_text("GET", "/x", "x");
        port = server.port();
        httplib::Client client("127.0.0.1", port);
        ASSERT_TRUE(client.Get("/x"));
    }
    EXPECT_EQ(bind_error([&] { FakeApi again(port); }), "bound");
}

}  // namespace
