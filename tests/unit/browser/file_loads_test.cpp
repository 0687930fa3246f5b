// Which file loads a page's browser lets through: the folders of the latest
// call, the addresses calls named, links resolved first; and the answer
// every paused load gets from the event handler: a file served from what
// was judged, a folder's listing made here, a refusal with its reason in the
// page's console, each body within the program's budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>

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

std::string decode_base64(const std::string& text) {
    gsize size = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &size);
    std::string out(reinterpret_cast<const char*>(bytes), size);
    g_free(bytes);
    return out;
}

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
// would; what it sends back, answered as the browser answers each frame.
struct Handler {
    browser::CdpConnection connection;
    std::shared_ptr<browser::PageEvents> events = std::make_shared<browser::PageEvents>();
    browser::CdpEventHandler handler = browser::browser_event_handler(events);
    Handler() { events->file_loads.set_page(events.get()); }
    // Whatever still waits for the browser is told it has gone.
    ~Handler() { answer_all(); }
    void paused(const json& params, std::optional<std::string> session = std::nullopt) {
        handler(connection, session, "Fetch.requestPaused", params);
    }
    void answer(uint64_t id) {
        std::shared_ptr<browser::CdpReplySlot> slot;
        {
            std::lock_guard lock(connection.pending_mutex);
            auto it = connection.pending.find(id);
            if (it == connection.pending.end()) return;
            slot = std::move(it->second);
            connection.pending.erase(it);
        }
        slot->send(json::object());
    }
    void answer_all() {
        std::vector<uint64_t> ids;
        {
            std::lock_guard lock(connection.pending_mutex);
            for (const auto& [id, slot] : connection.pending) ids.push_back(id);
        }
        for (uint64_t id : ids) answer(id);
    }
    // The next `count` frames, each answered once taken, by request id.
    std::vector<json> sent(size_t count) {
        testing_support::Background<std::vector<json>> taken(
            [this, count] {
                std::vector<json> out;
                while (out.size() < count) {
                    auto f = connection.outgoing->pop();
                    if (!f) break;
                    json frame = json::parse(*f);
                    answer(frame["id"].get<uint64_t>());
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
    std::vector<browser::LogEntry> console() {
        std::lock_guard lock(events->mutex);
        return {events->console.begin(), events->console.end()};
    }
};

json paused_load(const std::string& id, const json& url) {
    return json{{"requestId", id}, {"request", {{"url", url}, {"method", "GET"}}}, {"resourceType", "Image"}};
}

json served_frame(const std::string& id, const std::string& body, std::optional<std::string> type) {
    json headers = json::array();
    if (type) headers.push_back({{"name", "Content-Type"}, {"value", *type}});
    return json{{"method", "Fetch.fulfillRequest"},
                {"params", {{"requestId", id}, {"responseCode", 200}, {"responseHeaders", headers}, {"body", body}}}};
}

json failed_frame(const std::string& id, const char* reason) {
    return json{{"method", "Fetch.failRequest"}, {"params", {{"errorReason", reason}, {"requestId", id}}}};
}

TEST(FileLoadAnswers, EveryPausedLoadIsAnsweredAndAFileIsServedFromWhatWasJudged) {
    Place p;
    p.base.write("ws/pic.svg", "<svg/>");
    p.base.write("ws/raw", "raw");
    fs::create_symlink(p.ws + "/pic.svg", p.ws + "/pic-link.svg");
    ASSERT_EQ(mkfifo((p.ws + "/pipe").c_str(), 0600), 0);
    Handler h;
    h.events->file_loads.set_folders(p.folders());
    h.paused(paused_load("a-in", "file://" + p.ws + "/page.html"));
    h.paused(paused_load("b-out", "file://" + p.out + "/secret.html"), "PAGE");
    h.paused(paused_load("c-odd", 42));
    h.paused(json{{"requestId", "d-bare"}});
    h.paused(json{{"request", {{"url", "file://" + p.ws + "/page.html"}}}});  // nothing to answer
    h.paused(json("not an object"));
    h.paused(paused_load("f-missing", "file://" + p.ws + "/not-yet.html"));
    h.paused(paused_load("g-link", "file://" + p.ws + "/pic-link.svg?x=1"));
    h.paused(paused_load("h-bare-name", "file://" + p.ws + "/raw"));
    h.paused(paused_load("i-pipe", "file://" + p.ws + "/pipe"));

    json refused_out = failed_frame("b-out", "AccessDenied");
    refused_out["sessionId"] = "PAGE";
    const std::vector<json> expected = {
        served_frame("a-in", "aW4=", "text/html"),  // "in"
        refused_out,
        failed_frame("c-odd", "AccessDenied"),
        failed_frame("d-bare", "AccessDenied"),
        failed_frame("f-missing", "Failed"),
        served_frame("g-link", "PHN2Zy8+", "image/svg+xml"),  // "<svg/>", typed by the name asked for
        served_frame("h-bare-name", "cmF3", std::nullopt),
        failed_frame("i-pipe", "AccessDenied"),
    };
    EXPECT_EQ(h.sent(expected.size()), expected);
    // Each refusal says why in the page's console (a line repeated at once
    // counts its repeats), and so among its problems; answers are not page
    // events otherwise.
    std::vector<std::string> lines;
    for (const auto& entry : h.console()) {
        EXPECT_EQ(entry.level, "error");
        lines.insert(lines.end(), entry.count, entry.message);
    }
    std::sort(lines.begin(), lines.end());
    const std::vector<std::string> why = {
        "A file load without an address was not loaded: it names no file on this computer.",
        "A file load without an address was not loaded: it names no file on this computer.",
        "file://" + p.out + "/secret.html was not loaded: it is outside the chat's folders.",
        "file://" + p.ws + "/not-yet.html was not loaded: there is no such file or folder.",
        "file://" + p.ws + "/pipe was not loaded: it is neither a file nor a folder.",
    };
    EXPECT_EQ(lines, why);
    std::lock_guard lock(h.events->mutex);
    EXPECT_TRUE(h.events->requests.empty());
    size_t problems = 0;
    for (const auto& entry : h.events->problems) problems += entry.count;
    EXPECT_EQ(problems, why.size());
}

// The body is encoded as the file is read, a piece at a time: every size
// around the pieces' and the encoding's edges comes out whole; a file over
// the limit is refused unread, with its size in the console line.
TEST(FileLoadAnswers, ServesEveryByteOfAFileAndRefusesOneOverTheLimit) {
    Place p;
    browser::FileLoadRule rule;
    rule.set_folders(p.folders());
    auto& budget = browser::browser_serve_budget();
    for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{49151}, size_t{49152},
                        size_t{49153}, size_t{49154}, size_t{100003}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
        p.base.write("ws/data.bin", bytes);
        auto answer = browser::browser_file_load_answer(rule, budget, {7, "S", "r"}, "file://" + p.ws + "/data.bin");
        ASSERT_EQ(answer.method, "Fetch.fulfillRequest");
        EXPECT_TRUE(answer.refusal.empty());
        ASSERT_TRUE(answer.hold);
        EXPECT_GE(answer.hold->bytes(), answer.frame.size());
        json frame = json::parse(answer.frame);
        EXPECT_EQ(frame["id"], 7);
        EXPECT_EQ(frame["sessionId"], "S");
        EXPECT_EQ(decode_base64(frame["params"]["body"]), bytes);
    }
    // Over the limit: a file that holds nothing but says it is large.
    const std::string big = p.base.write("ws/big.bin", "");
    ASSERT_EQ(truncate(big.c_str(), off_t(browser::kServedFileLimit) + 1), 0);
    auto answer = browser::browser_file_load_answer(rule, budget, {8, std::nullopt, "r"}, "file://" + big);
    json expected = failed_frame("r", "BlockedByClient");
    expected["id"] = 8;
    EXPECT_EQ(json::parse(answer.frame), expected);
    EXPECT_FALSE(answer.hold);
    EXPECT_EQ(answer.refusal, "file://" + big +
                                  " was not loaded: the file holds 67108865 bytes, more than the 67108864 bytes (64 "
                                  "MiB) a page may load from a file.");
    EXPECT_TRUE(testing_support::wait_for([&] { return budget.held() == 0; }));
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
        h.paused(paused_load("folder", "file://" + p.ws + "/sub"));
    });
    reader.get();
    auto sent = h.sent(3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["method"], "Fetch.fulfillRequest");
    EXPECT_EQ(sent[1]["method"], "Fetch.fulfillRequest");
    EXPECT_EQ(sent[2]["method"], "Fetch.failRequest");
}
#endif

// A folder is listed here, from the folder that was judged: names only,
// linked under the address asked for, never sent on to the browser.
TEST(FileLoadAnswers, AFolderShowsTheListingMadeFromWhatWasJudged) {
    Place p;
    Handler h;
    h.events->file_loads.set_folders(p.folders());
    h.paused(paused_load("list", "file://" + p.ws + "/sub"));
    auto sent = h.sent(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "Fetch.fulfillRequest");
    EXPECT_EQ(sent[0]["params"]["responseHeaders"],
              json::parse(R"([{"name": "Content-Type", "value": "text/html; charset=utf-8"}])"));
    const std::string page = decode_base64(sent[0]["params"]["body"]);
    EXPECT_NE(page.find("<base href=\"file://" + p.ws + "/sub/\">"), std::string::npos) << page;
    EXPECT_NE(page.find("<a href=\"deep.html\">deep.html</a>"), std::string::npos) << page;
}

// A budget of a few small bodies: every load is answered, the bodies held
// at once never pass it, and it is all given back once the browser has
// answered each frame.
TEST(FileLoadAnswers, BodiesHeldAtOnceStayWithinTheBudget) {
    Place p;
    std::string body(30000, 'x');
    p.base.write("ws/body.txt", body);
    // Room for two bodies at a time (each about 90,000 bytes with its
    // frame and read buffer); it outlives every load handed to it.
    static browser::ServeBudget budget({.bytes = 200000, .at_once = 4, .waiting = 100, .waiting_bytes = 1 << 20});
    Handler h;
    h.events->file_loads.set_folders(p.folders());
    const int kLoads = 30;
    for (int i = 0; i < kLoads; ++i)
        browser::browser_answer_file_load(
            std::shared_ptr<browser::FileLoadRule>(h.events, &h.events->file_loads), h.connection, std::nullopt,
            paused_load(fmt::format("r{:02}", i), "file://" + p.ws + "/body.txt"), budget);
    auto sent = h.sent(kLoads);
    ASSERT_EQ(sent.size(), size_t(kLoads));
    for (const auto& frame : sent) {
        EXPECT_EQ(frame["method"], "Fetch.fulfillRequest");
        EXPECT_EQ(decode_base64(frame["params"]["body"]), body);
    }
    EXPECT_TRUE(testing_support::wait_for([&] { return budget.running() == 0 && budget.held() == 0; }));
    EXPECT_GT(budget.peak(), 40000u);
    EXPECT_LE(budget.peak(), 200000u);
}

// Past the loads that may wait, a load fails at once with its reason; the
// ones that wait go in their turn, once the browser has answered the load
// before them.
TEST(FileLoadAnswers, ALoadPastThoseThatMayWaitIsRefusedAndTheOthersWaitTheirTurn) {
    Place p;
    static browser::ServeBudget budget({.bytes = 1 << 20, .at_once = 1, .waiting = 1, .waiting_bytes = 1 << 20});
    Handler h;
    h.events->file_loads.set_folders(p.folders());
    auto hand = [&](const std::string& id) {
        browser::browser_answer_file_load(std::shared_ptr<browser::FileLoadRule>(h.events, &h.events->file_loads),
                                          h.connection, std::nullopt, paused_load(id, "file://" + p.ws + "/page.html"),
                                          budget);
    };
    hand("a-first");
    // The first is served and waits for the browser's answer.
    std::optional<std::string> first = h.connection.outgoing->pop();
    ASSERT_TRUE(first);
    hand("b-waits");
    hand("c-refused");
    std::optional<std::string> refused = h.connection.outgoing->pop();
    ASSERT_TRUE(refused);
    json frame = json::parse(*refused);
    frame.erase("id");
    EXPECT_EQ(frame, failed_frame("c-refused", "BlockedByClient"));
    auto console = h.console();
    ASSERT_EQ(console.size(), 1u);
    EXPECT_EQ(console[0].message,
              "file://" + p.ws + "/page.html was not loaded: too many other file loads were waiting their turn.");
    EXPECT_EQ(budget.waiting(), 1u);
    h.answer(json::parse(*first)["id"].get<uint64_t>());
    auto next = h.sent(1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0], served_frame("b-waits", "aW4=", "text/html"));
    EXPECT_TRUE(testing_support::wait_for([&] { return budget.running() == 0; }));
}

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
        auto answer =
            browser::browser_file_load_answer(rule, browser::browser_serve_budget(), {1, {}, "r"}, "file://" + link);
        if (answer.method == "Fetch.fulfillRequest") {
            ++served;
            EXPECT_EQ(json::parse(answer.frame)["params"]["body"], "SU5TSURF");  // "INSIDE"
        } else {
            ++refused;
            EXPECT_EQ(answer.method, "Fetch.failRequest");
        }
    }
    stop = true;
    swapper.get();
    EXPECT_EQ(served + refused, 2000);
}

}  // namespace
