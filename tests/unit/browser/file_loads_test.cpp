// Which file loads a page's browser lets through: the folders of the latest
// call, the addresses calls named, links resolved first; and the answer
// every paused load gets from the event handler.
#include <gtest/gtest.h>

#include <filesystem>

#include "browser/file_loads.h"
#include "browser/page_events.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;

// A workspace, an extra folder and a folder outside both, with a file in
// each and links between them.
struct Place {
    TempDir base;
    std::string ws, extra, out;
    Place() {
        const std::string root = fs::canonical(base.path()).string();
        ws = root + "/ws";
        extra = root + "/extra";
        out = root + "/out";
        base.write("ws/page.html", "in");
        base.write("ws/sub/deep.html", "in");
        base.write("extra/notes.html", "extra");
        base.write("out/secret.html", "secret");
        base.write("out/other.html", "secret");
        base.write("ws/a b.html", "in");
        fs::create_symlink(out + "/secret.html", ws + "/link.html");
        fs::create_symlink(out, ws + "/door");
        fs::create_symlink(ws + "/page.html", out + "/back.html");
    }
    workspace::WorkspaceFolders folders() const { return {ws, {extra}}; }
};

TEST(FileLoadRule, JudgesResolvedFilesByTheFoldersAndTheNamedAddresses) {
    Place p;
    browser::FileLoadRule rule;
    EXPECT_FALSE(rule.allows("file://" + p.ws + "/page.html")) << "no call has named its folders yet";
    rule.set_folders(p.folders());
    rule.admit("file://" + p.out + "/other.html");
    rule.admit("https://example.test/");  // not a file: nothing admitted

    struct Case {
        std::string url;
        bool allowed;
    };
    const Case cases[] = {
        {"file://" + p.ws + "/page.html", true},
        {"file://" + p.ws + "/sub/deep.html?q=1#top", true},
        {"file://localhost" + p.ws + "/page.html", true},
        {"file://" + p.ws + "/a%20b.html", true},
        {"file://" + p.ws + "/", true},
        {"file://" + p.ws + "/not-yet.html", true},
        {"file://" + p.extra + "/notes.html", true},
        {"file://" + p.out + "/back.html", true},   // a link outside that points in
        {"file://" + p.out + "/other.html", true},  // named by a call
        {"file://" + p.out + "/secret.html", false},
        {"file://" + p.out + "/", false},
        {"file:///etc/passwd", false},
        {"file://" + p.ws + "/link.html", false},         // a link inside that points out
        {"file://" + p.ws + "/door/secret.html", false},  // through a linked folder
        {"file://" + p.ws + "/sub/%2e%2e/%2E%2E/out/secret.html", false},
        {"file://" + p.ws + "/..%2F..%2Fout/secret.html", false},
        {"file://" + p.ws + "/page.html%00", false},
        {"file://otherhost" + p.ws + "/page.html", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rule.allows(c.url), c.allowed) << c.url;

    // The next call's folders replace the last ones; named addresses stay.
    rule.set_folders({p.out, {}});
    EXPECT_FALSE(rule.allows("file://" + p.ws + "/page.html"));
    EXPECT_TRUE(rule.allows("file://" + p.out + "/secret.html"));
    rule.set_folders({p.extra, {}});
    EXPECT_TRUE(rule.allows("file://" + p.out + "/other.html"));
}

// The handler the launch installs, fed paused loads as the reader task
// would; what it sends back.
struct Handler {
    browser::CdpConnection connection;
    std::shared_ptr<browser::PageEvents> events = std::make_shared<browser::PageEvents>();
    browser::CdpEventHandler handler = browser::browser_event_handler(events);
    void paused(const json& params, std::optional<std::string> session = std::nullopt) {
        handler(connection, session, "Fetch.requestPaused", params);
    }
    std::vector<json> sent() {
        connection.outgoing->senders_gone();
        std::vector<json> out;
        while (auto f = connection.outgoing->pop()) {
            json frame = json::parse(*f);
            frame.erase("id");
            out.push_back(std::move(frame));
        }
        return out;
    }
};

TEST(FileLoadAnswers, EveryPausedLoadIsAnsweredAtOnce) {
    Place p;
    Handler h;
    h.events->file_loads.set_folders(p.folders());
    auto paused = [](const std::string& id, const json& url) {
        return json{{"requestId", id}, {"request", {{"url", url}, {"method", "GET"}}}, {"resourceType", "Image"}};
    };
    h.paused(paused("in", "file://" + p.ws + "/page.html"));
    h.paused(paused("out", "file://" + p.out + "/secret.html"), "PAGE");
    h.paused(paused("odd", 42));
    h.paused(json{{"requestId", "bare"}});
    h.paused(json{{"request", {{"url", "file://" + p.ws + "/page.html"}}}});  // nothing to answer
    h.paused(json("not an object"));

    const std::vector<json> expected = {
        {{"method", "Fetch.continueRequest"}, {"params", {{"requestId", "in"}}}},
        {{"method", "Fetch.failRequest"},
         {"params", {{"errorReason", "AccessDenied"}, {"requestId", "out"}}},
         {"sessionId", "PAGE"}},
        {{"method", "Fetch.failRequest"}, {"params", {{"errorReason", "AccessDenied"}, {"requestId", "odd"}}}},
        {{"method", "Fetch.failRequest"}, {"params", {{"errorReason", "AccessDenied"}, {"requestId", "bare"}}}},
    };
    EXPECT_EQ(h.sent(), expected);
    // Answers are not page events: nothing was recorded.
    std::lock_guard lock(h.events->mutex);
    EXPECT_TRUE(h.events->requests.empty());
    EXPECT_TRUE(h.events->problems.empty());
}

}  // namespace
