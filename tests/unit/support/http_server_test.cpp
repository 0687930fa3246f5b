// The loopback HTTP server other tests stand on.
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace testing_support {
namespace {

TEST(HttpServer, AnswersFromHandlersAndRecordsEveryRequest) {
    // The server picks its port when constructed, so port() is set before any handler is added.
    HttpServer server;
    ASSERT_GT(server.port(), 0);
    EXPECT_EQ(server.url("/a"), "http://127.0.0.1:" + std::to_string(server.port()) + "/a");
    server.serve_text("GET", "/exact", "exact", "text/plain");
    server.handle("POST", "/api/*", [](const HttpRequest& r) {
        return HttpReply{
            201, r.path + "|" + r.query + "|" + r.body + "|" + r.header("x-token"), "text/plain", {{"X-Seen", "yes"}}};
    });
    TempDir dir;
    dir.write("pages/p.html", "<p>p</p>");
    // "/static/" is mapped onto the folder, so "/static/p.html" reads pages/p.html.
    server.serve_folder("/static/", dir / "pages");

    httplib::Client client("127.0.0.1", server.port());
    auto exact = client.Get("/exact");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->status, 200);
    EXPECT_EQ(exact->body, "exact");
    auto posted = client.Post("/api/v1/things?x=1", {{"X-Token", "t"}}, "body", "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 201);
    EXPECT_EQ(posted->body, "/api/v1/things|x=1|body|t");
    EXPECT_EQ(posted->get_header_value("X-Seen"), "yes");
    auto file = client.Get("/static/p.html");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->body, "<p>p</p>");
    // An .html file is served with a UTF-8 charset in its type.
    EXPECT_EQ(file->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // A path that climbs out of the folder gets 403, not 404.
    EXPECT_EQ(client.Get("/static/../secret")->status, 403);  // never outside the folder
    EXPECT_EQ(client.Get("/unknown")->status, 404);

    // Five requests were made (exact, post, file, ../secret, unknown), so refused and unknown
    // requests are recorded too.
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(server.count([](const HttpRequest& r) { return r.method == "POST"; }), 1u);
    // A request that is already recorded satisfies the wait at once.
    auto seen = server.wait_for_request([](const HttpRequest& r) { return r.path == "/unknown"; });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "GET");

    // Waiting for a request that comes later.
    Background<void> late([&] { httplib::Client("127.0.0.1", server.port()).Get("/late"); });
    EXPECT_TRUE(server.wait_for_request([](const HttpRequest& r) { return r.path == "/late"; }));
    late.get();
    // With a 20 ms limit, a request that never comes yields an empty result instead of a hang.
    EXPECT_FALSE(server.wait_for_request([](const HttpRequest& r) { return r.path == "/never"; },
                                         std::chrono::milliseconds(20)));
    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace testing_support
