// The launch against stand-in browser programs: failures at each step, and
// the DevTools sequence against a stand-in that answers on the pipe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "browser/launch.h"
#include "browser/page_events.h"
#include "browser/processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ScopedEnv;

// Profile folders can disappear after the launch call returns, so checks on them poll up to the
// default wait limit.
bool eventually(const std::function<bool()>& cond) { return testing_support::wait_for(cond); }

std::string write_program(const std::string& folder, const std::string& name, const std::string& body,
                          mode_t mode = 0755) {
    std::string path = folder + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // Set explicitly because the new file's mode is limited by the umask; the temporary stream is
    // closed at the end of the previous statement, before this runs.
    chmod(path.c_str(), mode);
    return path;
}

// Profile folders go to a temporary folder of the test's own.
struct LaunchPlace {
    // Scripts live apart from tmp, so profiles() lists only what a launch created.
    testing_support::TempDir programs;
    testing_support::TempDir tmp;
    // Declared after tmp, so TMPDIR points at an existing folder, and it is restored before tmp is
    // removed since members are destroyed in reverse order.
    ScopedEnv tmpdir{"TMPDIR", tmp.path()};
    // Lists every entry of tmp; empty means no profile or private temporary folder was left.
    std::vector<std::string> profiles() {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path().string());
        return out;
    }
};

// The stand-in browser (tests/apps/fake_browser.cpp) as the program, and the
// commands it saw, one per line.
struct FakeBrowser {
    explicit FakeBrowser(const std::string& folder) : folder(folder) {}
    // Declared before seen_file, so it is already set when seen_file builds its path from it.
    std::string folder;
    ScopedEnv var{"QUELT_AGENT_BROWSER", QUELT_BINARY_DIR "/fake-browser"};
    // Tells fake-browser where to append each command it receives, one JSON object per line.
    ScopedEnv seen_file{"FAKE_SEEN", folder + "/seen"};
    // Each line becomes one parsed command, in the order the program received them.
    std::vector<json> seen() {
        std::vector<json> out;
        std::ifstream in(folder + "/seen");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
};

// The registry these launches list their browsers in.
const auto g_processes = std::make_shared<browser::BrowserProcesses>();

// A launch on the real clock whose outcome never rests on the machine's
// speed.
core::Expected<std::unique_ptr<browser::BrowserSession>> launch() {
    // No stop token and the test limits, so nothing cancels the launch early.
    return browser::browser_launch(g_processes, {}, core::real_clock(), testing_support::kTestBrowserLimits);
}

TEST(BrowserLaunchFailures, EachStepFailsWithItsSentenceAndLeavesNothing) {
    LaunchPlace place;
    const auto& dir = place.programs.path();
    struct Case {
        std::string program;
        std::string expected;
    };
    // Mode 0644 leaves the file unexecutable, so the start itself fails with EACCES (error 13).
    const std::string plain = write_program(dir, "plain-file", "exit 0\n", 0644);
    const std::string sandbox =
        write_program(dir, "no-sandbox", "echo 'FATAL: No usable sandbox! see the docs' >&2\nexit 1\n");
    const std::string quits = write_program(dir, "quits", "exit 3\n");
    // The shell kills itself with SIGKILL, giving the signal form of the error instead of an exit
    // status.
    const std::string killed = write_program(dir, "killed", "kill -9 $$\n");
    const std::vector<Case> cases = {
        {plain, "Could not start the browser " + plain + ": Permission denied (os error 13)"},
        {sandbox, "The browser " + sandbox +
                      " cannot start its sandbox on this computer (Ubuntu and some other Linux systems block it for "
                      "browsers that are not installed as a package). Install Google Chrome or Chromium from a "
                      "package, or set QUELT_AGENT_BROWSER_NO_SANDBOX=1 to run it without the sandbox."},
        {quits, "The browser " + quits + " stopped right after starting (exit status: 3)."},
        {killed, "The browser " + killed + " stopped right after starting (signal: 9 (SIGKILL))."},
    };
    for (const auto& c : cases) {
        // Restored at the end of each iteration, so cases do not leak into each other.
        ScopedEnv program("QUELT_AGENT_BROWSER", c.program);
        auto launched = launch();
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error(), c.expected);
        EXPECT_TRUE(eventually([&] { return place.profiles().empty(); })) << c.program;
    }
    // After all four failures no browser stays in the shared registry.
    EXPECT_EQ(g_processes->size(), 0u);
}

TEST(BrowserLaunchFailures, ABrowserThatNeverAnswersIsWaitedOnForItsStartLimit) {
    LaunchPlace place;
    // Holds the pipe open and reads nothing.
    std::string program = write_program(place.programs.path(), "slow", "exec sleep 600\n");
    ScopedEnv var("QUELT_AGENT_BROWSER", program);
    struct Case {
        browser::BrowserLimits limits;
        std::chrono::seconds start;
    };
    // The program's limits, and a start limit given by the caller.
    for (const Case& c : {Case{{}, 20s}, Case{{90s, 20s, {}}, 90s}}) {
        SCOPED_TRACE(c.start.count());
        // Time moves only when the test advances it, so the limit is reached without real waiting.
        core::ManualClock clock;
        std::stop_source stop;
        const auto start = clock.now();
        // The launch runs on its own thread; the second function requests a stop so the thread can
        // end if the test bails out early.
        testing_support::Background<core::Expected<std::unique_ptr<browser::BrowserSession>>> launching(
            [&] { return browser::browser_launch(g_processes, stop.get_token(), clock, c.limits); },
            [&] { stop.request_stop(); });
        // Registry size 1 shows the program was started and listed before any time passes.
        ASSERT_TRUE(eventually([&] { return g_processes->size() == 1; }));
        // Time moves only while the launch waits for the first answer.
        ASSERT_TRUE(clock.await_deadline(start + c.start));
        // One second short of the limit; run_until then moves time on, up to 5 more seconds, until
        // the launch ends, and the next check proves it did not end before the full limit, e.g.
        // 19s advanced plus at least 1s more for the 20s case.
        clock.advance(c.start - 1s);
        ASSERT_TRUE(clock.run_until([&] { return launching.ready(); }, 5s));
        EXPECT_GE(clock.now() - start, c.start);
        auto launched = launching.get();
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error(),
                  "The browser " + program + " did not start within " + std::to_string(c.start.count()) + " seconds.");
        EXPECT_EQ(g_processes->size(), 0u);
        EXPECT_TRUE(eventually([&] { return place.profiles().empty(); }));
    }
}

TEST(BrowserLaunchSequence, CommandsInOrderThenASessionWithChromeAgent) {
    LaunchPlace place;
    FakeBrowser fake(place.programs.path());
    // Makes fake-browser answer with a page session; the ids T1, S1 and F1 checked here all come
    // from its replies.
    ScopedEnv give("FAKE_GIVE_SESSION", "1");
    auto launched = launch();
    ASSERT_TRUE(launched) << launched.error();
    // Read only after the launch returned, so every command has been written.
    const std::vector<json> seen = fake.seen();
    auto& session = **launched;
    EXPECT_EQ(session.page_session_id, "S1");
    EXPECT_EQ(session.user_agent, "Mozilla/5.0 (X11; Linux x86_64) Chrome/131.0.0.0 Safari/537.36");
    EXPECT_EQ(session.major_version, "131");
    EXPECT_EQ(session.events->main_frame_id, "F1");
    EXPECT_EQ(session.events->page_session_id, "S1");

    // Target creation and attachment come first because every page command after them needs the
    // session id S1; browser-wide commands carry no sessionId. The last command sets the same
    // agent the session reports.
    const std::vector<std::string> expected = {
        R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank"}})",
        R"({"id":2,"method":"Target.attachToTarget","params":{"flatten":true,"targetId":"T1"}})",
        R"({"id":3,"method":"Page.getFrameTree","params":{},"sessionId":"S1"})",
        R"({"id":4,"method":"Page.enable","params":{},"sessionId":"S1"})",
        R"({"id":5,"method":"Runtime.enable","params":{},"sessionId":"S1"})",
        R"({"id":6,"method":"Log.enable","params":{},"sessionId":"S1"})",
        R"({"id":7,"method":"Network.enable","params":{},"sessionId":"S1"})",
        R"({"id":8,"method":"Page.addScriptToEvaluateOnNewDocument","params":{"source":")" +
            std::string(browser::kNewWindowScript) + R"("},"sessionId":"S1"})",
        json{{"id", 9},
             {"method", "Runtime.addBinding"},
             {"params", {{"name", browser::kDialogBinding}}},
             {"sessionId", "S1"}}
            .dump(),
        json{{"id", 10},
             {"method", "Page.addScriptToEvaluateOnNewDocument"},
             {"params",
              {{"source", browser::browser_dialog_script(browser::browser_dialog_key(session.events->dialogs, "S1"))},
               {"runImmediately", true}}},
             {"sessionId", "S1"}}
            .dump(),
        R"({"id":11,"method":"Target.setAutoAttach","params":{"autoAttach":true,"flatten":true,"waitForDebuggerOnStart":true},"sessionId":"S1"})",
        R"({"id":12,"method":"Browser.setDownloadBehavior","params":{"behavior":"deny"}})",
        R"({"id":13,"method":"Fetch.enable","params":{"patterns":[{"urlPattern":"file:*"}]}})",
        R"({"id":14,"method":"Browser.getVersion","params":{}})",
        R"({"id":15,"method":"Emulation.setDeviceMetricsOverride","params":{"deviceScaleFactor":1,"height":800,"mobile":false,"width":1280},"sessionId":"S1"})",
        R"({"id":16,"method":"Emulation.setTouchEmulationEnabled","params":{"enabled":false},"sessionId":"S1"})",
        R"({"id":17,"method":"Emulation.setUserAgentOverride","params":{"userAgent":"Mozilla/5.0 (X11; Linux x86_64) Chrome/131.0.0.0 Safari/537.36"},"sessionId":"S1"})",
    };
    ASSERT_EQ(seen.size(), expected.size());
    // Both sides are parsed and dumped, so spacing and key order do not affect the comparison.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i].dump(), json::parse(expected[i]).dump()) << i;

    // The browser's own temporary files go to a short private folder that
    // goes with its profile.
    const std::string profile = session.process.profile();
    const std::string temp = browser::browser_private_temp(profile);
    std::string tmpdir_seen;
    // fake-browser writes the TMPDIR it was started with into this file in its profile.
    std::ifstream(profile + "/tmpdir-seen") >> tmpdir_seen;
    EXPECT_EQ(tmpdir_seen, temp);
    // Owner-only access, so other local users cannot use the folder.
    EXPECT_EQ(fs::status(temp).permissions(), fs::perms::owner_all);
    EXPECT_EQ(g_processes->size(), 1u);
    // Destroying the session unlists it at once; its folders are removed later, hence the polling
    // below.
    launched->reset();
    EXPECT_EQ(g_processes->size(), 0u);
    EXPECT_TRUE(eventually([&] { return place.profiles().empty() && !fs::exists(temp); }));
}

// Without FAKE_GIVE_SESSION no page session is given, and the launch must fail and clean up.
TEST(BrowserLaunchSequence, NoPageSessionMeansNoPageAndNothingLeftBehind) {
    LaunchPlace place;
    FakeBrowser fake(place.programs.path());
    auto launched = launch();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "The browser did not open a page.");
    EXPECT_EQ(g_processes->size(), 0u);
    EXPECT_TRUE(eventually([&] { return place.profiles().empty(); }));
}

TEST(BrowserLaunchSequence, AProfileFolderInTheWayIsReplacedAndAPlantedLinkNeverFollowed) {
    LaunchPlace place;
    // Whatever holds the name of the next folder goes first; a link is
    // removed, not followed.
    const std::string victim = place.programs.path() + "/victim";
    fs::create_directories(victim);
    std::ofstream(victim + "/keep") << "x";
    std::string next = browser::browser_next_profile_folder();
    std::string n = next.substr(next.rfind('-') + 1);
    // Takes the numeric suffix and adds one, e.g. "<prefix>-7" gives "<prefix>-8", where the link
    // to victim is planted.
    std::string after = next.substr(0, next.rfind('-') + 1) + std::to_string(std::stoull(n) + 1);
    fs::create_symlink(victim, after);
    // A program that quits makes the launch fail after its profile folder is set up.
    ScopedEnv var("QUELT_AGENT_BROWSER", write_program(place.programs.path(), "quits", "exit 3\n"));
    auto launched = launch();
    ASSERT_FALSE(launched);
    // The victim's file survives, so the link was removed, not followed; profiles() being empty
    // shows the link itself is gone.
    EXPECT_TRUE(fs::exists(victim + "/keep"));
    EXPECT_TRUE(eventually([&] { return place.profiles().empty(); }));
}

}  // namespace
