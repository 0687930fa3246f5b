// Which file loads a page's browser lets through: the folders of the latest
// call, the addresses calls named, links resolved first; and the answer
// every paused load gets from the event handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "browser/file_loads.h"
#include "browser/page_events.h"
#include "core/threads.h"
#include "support/long_chain.h"
#include "support/temp_dir.h"
#include "support/wait.h"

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

// A folder reached through links whose real path passes PATH_MAX: the rule
// follows it to where it really is, outside, even when the workspace holds
// the only short way in; and a link that cannot be followed is refused.
TEST(FileLoadRule, FollowsLinksPastThePathLimitAndRefusesWhatCannotBeFollowed) {
    Place p;
    testing_support::LongChain chain(p.out);
    fs::create_symlink(chain.short_end, p.ws + "/long");
    fs::create_symlink(p.ws + "/loop", p.ws + "/loop");
    browser::FileLoadRule rule;
    rule.set_folders(p.folders());
    EXPECT_FALSE(rule.allows("file://" + p.ws + "/long/f.txt"));
    EXPECT_FALSE(rule.allows("file://" + p.ws + "/long/new.txt"));
    EXPECT_FALSE(rule.allows("file://" + p.ws + "/loop/x"));
    EXPECT_FALSE(rule.allows("file://" + p.ws + "/loop"));
    // Inside, the same long way is fine.
    rule.set_folders({p.out, {}});
    auto judged = rule.judge("file://" + p.ws + "/long/f.txt");
    ASSERT_TRUE(judged);
    EXPECT_EQ(judged->path(), chain.real_end + "/f.txt");
}

// Judging a long address costs as much as it is long: a million names
// under a missing folder (minutes when each shorter parent was tried anew).
TEST(FileLoadRule, CostsAsMuchAsTheAddressIsLong) {
    Place p;
    browser::FileLoadRule rule;
    rule.set_folders(p.folders());
    std::string inside = "file://" + p.ws + "/missing", outside = "file://" + p.out + "/missing";
    for (int i = 0; i < 1'000'000; ++i) {
        inside += "/a";
        outside += "/%61";
    }
    EXPECT_TRUE(rule.allows(inside));
    EXPECT_FALSE(rule.allows(outside));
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
    // The next `count` frames, as the pool queues them, by request id.
    std::vector<json> sent(size_t count) {
        testing_support::Background<std::vector<json>> taken(
            [queue = connection.outgoing, count] {
                std::vector<json> out;
                while (out.size() < count) {
                    auto f = queue->pop();
                    if (!f) break;
                    json frame = json::parse(*f);
                    frame.erase("id");
                    out.push_back(std::move(frame));
                }
                return out;
            },
            [queue = connection.outgoing] { queue->senders_gone(); });
        auto out = taken.get();
        std::sort(out.begin(), out.end(), [](const json& a, const json& b) {
            return a["params"]["requestId"].get<std::string>() < b["params"]["requestId"].get<std::string>();
        });
        return out;
    }
};

json paused_load(const std::string& id, const json& url) {
    return json{{"requestId", id}, {"request", {{"url", url}, {"method", "GET"}}}, {"resourceType", "Image"}};
}

TEST(FileLoadAnswers, EveryPausedLoadIsAnsweredAndAFileIsServedFromWhatWasJudged) {
    Place p;
    p.base.write("ws/pic.svg", "<svg/>");
    p.base.write("ws/raw", "raw");
    fs::create_symlink(p.ws + "/pic.svg", p.ws + "/pic-link.svg");
    Handler h;
    h.events->file_loads.set_folders(p.folders());
    h.paused(paused_load("a-in", "file://" + p.ws + "/page.html"));
    h.paused(paused_load("b-out", "file://" + p.out + "/secret.html"), "PAGE");
    h.paused(paused_load("c-odd", 42));
    h.paused(json{{"requestId", "d-bare"}});
    h.paused(json{{"request", {{"url", "file://" + p.ws + "/page.html"}}}});  // nothing to answer
    h.paused(json("not an object"));
    h.paused(paused_load("e-folder", "file://" + p.ws + "/sub/"));
    h.paused(paused_load("f-missing", "file://" + p.ws + "/not-yet.html"));
    h.paused(paused_load("g-link", "file://" + p.ws + "/pic-link.svg?x=1"));
    h.paused(paused_load("h-bare-name", "file://" + p.ws + "/raw"));

    auto served = [](const std::string& id, const std::string& body, std::optional<std::string> type) {
        json headers = json::array();
        if (type) headers.push_back({{"name", "Content-Type"}, {"value", *type}});
        return json{
            {"method", "Fetch.fulfillRequest"},
            {"params", {{"requestId", id}, {"responseCode", 200}, {"responseHeaders", headers}, {"body", body}}}};
    };
    auto failed = [](const std::string& id, const char* reason) {
        return json{{"method", "Fetch.failRequest"}, {"params", {{"errorReason", reason}, {"requestId", id}}}};
    };
    json refused_out = failed("b-out", "AccessDenied");
    refused_out["sessionId"] = "PAGE";
    const std::vector<json> expected = {
        served("a-in", "aW4=", "text/html"),  // "in"
        refused_out,
        failed("c-odd", "AccessDenied"),
        failed("d-bare", "AccessDenied"),
        {{"method", "Fetch.continueRequest"}, {"params", {{"requestId", "e-folder"}}}},
        failed("f-missing", "Failed"),
        served("g-link", "PHN2Zy8+", "image/svg+xml"),  // "<svg/>", typed by the name asked for
        served("h-bare-name", "cmF3", std::nullopt),
    };
    EXPECT_EQ(h.sent(expected.size()), expected);
    // Answers are not page events: nothing was recorded.
    std::lock_guard lock(h.events->mutex);
    EXPECT_TRUE(h.events->requests.empty());
    EXPECT_TRUE(h.events->problems.empty());
}

#ifndef NDEBUG
// The reader task must stay free to deliver replies: it hands each paused
// load on and reads no file itself (a thread marked as one that must not
// block stops the program if it does).
thread_local bool t_must_not_block = false;

TEST(FileLoadAnswers, TheReaderTaskReadsNoFile) {
    Place p;
    Handler h;
    h.events->file_loads.set_folders(p.folders());
    core::set_main_thread_probe([] { return t_must_not_block; });
    testing_support::ScopeExit reset([] { core::set_main_thread_probe(nullptr); });
    testing_support::Background<void> reader([&] {
        t_must_not_block = true;
        h.paused(paused_load("in", "file://" + p.ws + "/page.html"));
        h.paused(paused_load("out", "file://" + p.out + "/secret.html"));
    });
    reader.get();
    auto sent = h.sent(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["method"], "Fetch.fulfillRequest");
    EXPECT_EQ(sent[1]["method"], "Fetch.failRequest");
}
#endif

// A link swapped by another process between the test and the load: what is
// served is always what was judged, never the outside file.
TEST(FileLoadAnswers, ALinkSwappedWhileALoadIsJudgedNeverServesTheOutsideFile) {
    Place p;
    p.base.write("ws/inside.txt", "INSIDE");
    const std::string link = p.ws + "/swap.txt", spare = p.ws + "/swap.tmp";
    fs::create_symlink(p.ws + "/inside.txt", link);
    browser::FileLoadRule rule;
    rule.set_folders(p.folders());
    std::atomic<bool> stop{false};
    testing_support::Background<void> swapper(
        [&] {
            for (bool out = true; !stop.load(); out = !out) {
                fs::remove(spare);
                fs::create_symlink(out ? p.out + "/secret.html" : p.ws + "/inside.txt", spare);
                fs::rename(spare, link);
            }
        },
        [&] { stop = true; });
    int served = 0, refused = 0;
    for (int i = 0; i < 2000; ++i) {
        auto [method, answer] = browser::browser_file_load_answer(rule, "r", "file://" + link);
        if (method == "Fetch.fulfillRequest") {
            ++served;
            EXPECT_EQ(answer["body"], "SU5TSURF");  // "INSIDE"
        } else {
            ++refused;
            EXPECT_EQ(method, "Fetch.failRequest");
        }
    }
    stop = true;
    swapper.get();
    EXPECT_EQ(served + refused, 2000);
}

}  // namespace
