/*
 * Runs tool calls through bridge::bridge_handle_call and bridge::start_call_task against a fake
 * API, then checks what each call posts to /bridge/result and which call states it emits. The
 * fixture's Env sends call states, streamed output and approval notes to its emit and notify
 * callbacks, which record them under one mutex. The lock is needed because calls running in
 * Background threads write these records while the test thread reads them. Tests whose call waits
 * for approval give Background a stopper that stops or answers that approval, so the test cannot
 * hang on its way out. Posted results are read back by index, in the order the fake API received
 * them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "bridge/runner.h"
#include "browser/driver.h"
#include "support/fake_api.h"
#include "support/jump_clock.h"
#include "support/temp_dir.h"
#include "tools/memory.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Background;
using testing_support::FakeApi;
using testing_support::TempDir;
using testing_support::wait_for;

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every result post gets a 200 reply, so no test has to set up the endpoint itself.
        m_api.set_default("POST", "/bridge/result", {200, "{}"});
        m_env.api_base = m_api.base();
        m_env.client = std::make_shared<core::http::Client>(core::http::Options{testing_support::kWaitLimit, {}, {}});
        // The approvals and running-chat registries are shared with the fixture, so tests can set
        // modes, answer calls and count running chats through m_approvals and m_running.
        m_env.approvals.set(m_approvals);
        m_env.running.set(m_running);
        m_env.memory_locks.set(std::make_shared<tools::MemoryLocks>());
        m_env.emit = [this](const std::string& name, const core::OrderedJson& payload) {
            std::lock_guard l(m_mutex);
            if (name == "agent://call")
                m_states.push_back(payload["state"].get<std::string>());
            else if (name == "agent://output")
                m_chunks += payload["chunk"].get<std::string>();
        };
        // Only Approval-kind notifications are kept. A test polls notes() to learn that a call is
        // now waiting for the user.
        m_env.notify = [this](notify::NotifyRequest request) {
            std::lock_guard l(m_mutex);
            if (request.kind == notify::NotifyKind::Approval) m_approval_notes.push_back(request.text);
        };
    }
    // Each built call belongs to "chat1" and works in the temp dir. The default id "c1" is the id
    // the tests pass to approvals_answer and approvals_stop.
    tools::ToolCall call(std::string tool, core::OrderedJson args, std::string id = "c1") {
        tools::ToolCall c;
        c.id = std::move(id);
        c.tool = std::move(tool);
        c.args = std::move(args);
        c.chat = "chat1";
        c.workspace = m_dir.path();
        return c;
    }
    // Returns the i-th result posted, counting from zero. EXPECT_GT reports a missing post, and
    // at() throws instead of reading past the end.
    core::OrderedJson posted(size_t i = 0) {
        auto reqs = m_api.requests("POST", "/bridge/result");
        EXPECT_GT(reqs.size(), i);
        return core::OrderedJson::parse(reqs.at(i).body);
    }
    size_t notes() {
        std::lock_guard l(m_mutex);
        return m_approval_notes.size();
    }
    std::vector<std::string> states() {
        std::lock_guard l(m_mutex);
        return m_states;
    }

    TempDir m_dir;
    FakeApi m_api;
    std::shared_ptr<bridge::Approvals> m_approvals = std::make_shared<bridge::Approvals>();
    std::shared_ptr<bridge::RunningChats> m_running = std::make_shared<bridge::RunningChats>();
    bridge::Env m_env;
    std::mutex m_mutex;
    std::vector<std::string> m_states;
    std::string m_chunks;
    std::vector<std::string> m_approval_notes;
};

// Each case fails a folder check and posts an error whose body holds exactly three keys. The first
// case shows that a blank project workspace gets the no-folder text, not the missing-folder text.
TEST_F(RunnerTest, FolderChecksArePostedOnly) {
    struct Case {
        std::string workspace, extra;
        bool project;
        std::string output;
    } cases[] = {
        {"  ", "", true, "This project has no folder yet. Open the project edit screen and choose an existing folder."},
        {"", "", false, "The workspace folder  does not exist on this computer."},
        {m_dir / "gone", "", true,
         "The project folder " + (m_dir / "gone") +
             " does not exist on this computer. Open the project edit screen and choose an existing folder, then "
             "run the chat again."},
        // No folder, whatever its path says: not the project's missing-folder text.
        {m_dir.write("does not exist", "x"), "", true,
         "The workspace " + std::filesystem::canonical(m_dir / "does not exist").string() + " is not a folder."},
        {m_dir.path(), "rel/x", false, "The extra folder rel/x must be a full path without '..'."},
        {m_dir.path(), "/tmp/../etc", false, "The extra folder /tmp/../etc must be a full path without '..'."},
        {m_dir.path(), " /no/such/place ", false,
         "The extra folder /no/such/place of this chat does not exist on this computer. Change or remove the "
         "extra folder in the chat settings."},
        // A NUL byte names nothing (before it stands an existing folder).
        {m_dir.path() + std::string("\0/x", 3), "", false,
         "The workspace folder " + m_dir.path() + std::string("\0/x", 3) + " does not exist on this computer."},
        {m_dir.path(), m_dir.path() + std::string("\0/x", 3), false,
         "The extra folder " + m_dir.path() + std::string("\0/x", 3) +
             " of this chat does not exist on this computer. Change or remove the extra folder in the chat settings."},
    };
    // Each case posts exactly once, so the n-th case's result is post n.
    size_t n = 0;
    for (auto& c : cases) {
        auto k = call("read_file", {{"path", "a.txt"}});
        k.workspace = c.workspace;
        k.extra = c.extra;
        k.project = c.project;
        bridge::bridge_handle_call(m_env, "sec", k);
        auto body = posted(n++);
        EXPECT_EQ(body["status"], "error");
        EXPECT_EQ(body["output"], c.output);
        EXPECT_EQ(body.size(), 3u);
    }
    // No case emitted a call state, so the folder checks fail before the call reaches approval or
    // running.
    EXPECT_TRUE(states().empty());
}

// In Readonly mode a write is denied at once. No approval note is sent, no file is written, and
// the chat is no longer counted as running.
TEST_F(RunnerTest, ReadOnlyRefusesWritesWithoutAsking) {
    m_approvals->set_mode("chat1", bridge::ApprovalMode::Readonly);
    bridge::bridge_handle_call(m_env, "sec", call("write_file", {{"path", "a.txt"}, {"content", "x"}}));
    EXPECT_EQ(states(), std::vector<std::string>{"denied"});
    auto body = posted();
    EXPECT_EQ(body["status"], "denied");
    EXPECT_EQ(body["tool"], "write_file");
    EXPECT_EQ(notes(), 0u);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "a.txt"));
    EXPECT_EQ(m_running->count("chat1"), 0u);
}

TEST_F(RunnerTest, AskThenAllowRunsAndRemembersAlways) {
    // Stopped on the test's way out if nobody answered it.
    Background<void> run(
        [&] {
            bridge::bridge_handle_call(m_env, "sec", call("write_file", {{"path", "a.txt"}, {"content", "hi"}}));
        },
        [&] { bridge::approvals_stop(*m_approvals, "c1"); });
    // One note means the write is now pending on the user's answer.
    ASSERT_TRUE(wait_for([&] { return notes() == 1; }));
    EXPECT_EQ(m_approvals->pending_views().size(), 1u);
    // Always both lets this call run and sets a rule for the chat's later writes.
    EXPECT_TRUE(bridge::approvals_answer(*m_approvals, "c1", bridge::ApprovalAnswer::Always));
    // Joins the call thread, so its states and post are complete before they are checked.
    run.get();
    EXPECT_EQ(states(), (std::vector<std::string>{"pending", "running", "done"}));
    EXPECT_EQ(testing_support::read_file(m_dir / "a.txt"), "hi");
    EXPECT_EQ(posted()["status"], "ok");
    // Remembered: the next write of this chat runs without asking.
    bridge::bridge_handle_call(m_env, "sec", call("write_file", {{"path", "b.txt"}, {"content", "x"}}, "c2"));
    EXPECT_EQ(posted(1)["status"], "ok");
    // The note count stays at 1: the second write, c2, asked nothing.
    EXPECT_EQ(notes(), 1u);
}

// A call that waited for the user checks its workspace folder again before
// it runs: the folder may have gone meanwhile.
TEST_F(RunnerTest, AWorkspaceGoneWhileWaitingForApprovalIsPostedAsGone) {
    const std::string ws = m_dir.mkdir("ws");
    tools::ToolCall c = call("write_file", {{"path", "a.txt"}, {"content", "hi"}});
    c.workspace = ws;
    Background<void> run([&] { bridge::bridge_handle_call(m_env, "sec", c); },
                         [&] { bridge::approvals_stop(*m_approvals, "c1"); });
    ASSERT_TRUE(wait_for([&] { return notes() == 1; }));
    // The folder is moved between the approval request and the answer.
    std::filesystem::rename(ws, m_dir / "moved");
    EXPECT_TRUE(bridge::approvals_answer(*m_approvals, "c1", bridge::ApprovalAnswer::Allow));
    run.get();
    // "running" comes before "error", so the folder is checked again after approval, not only at
    // the start.
    EXPECT_EQ(states(), (std::vector<std::string>{"pending", "running", "error"}));
    auto body = posted();
    EXPECT_EQ(body["status"], "error");
    EXPECT_EQ(body["output"], "The workspace folder " + ws + " does not exist on this computer.");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "moved/a.txt"));
}

// The shell call asks for approval and nobody answers. The first wait it asked the clock for was
// 540 s. After that wait the approval is gone, so answering it returns false.
TEST_F(RunnerTest, UnansweredApprovalEndsDenied) {
    testing_support::JumpClock clock;
    m_env.clock = &clock;
    bridge::bridge_handle_call(m_env, "sec", call("shell", {{"command", "echo hi"}}));
    EXPECT_EQ(states(), (std::vector<std::string>{"pending", "denied"}));
    EXPECT_EQ(posted()["output"], "The user did not answer the approval request in time.");
    EXPECT_EQ(clock.waits().at(0), 540s);
    EXPECT_FALSE(bridge::approvals_answer(*m_approvals, "c1", bridge::ApprovalAnswer::Allow));
}

TEST_F(RunnerTest, ShellStreamsOutputAndStopKillsIt) {
    // On a clock that never moves the calls' 120-second limit cannot end
    // them, however long a loaded machine takes to start the shell.
    core::ManualClock clock;
    m_env.clock = &clock;
    // Everything mode runs the shell without asking, so the states hold no "pending".
    m_approvals->set_mode("chat1", bridge::ApprovalMode::Everything);
    bridge::bridge_handle_call(m_env, "sec", call("shell", {{"command", "printf 'one\\ntwo\\n'"}}));
    EXPECT_EQ(states(), (std::vector<std::string>{"running", "done"}));
    EXPECT_EQ(m_chunks, "one\ntwo\n");
    EXPECT_EQ(posted()["status"], "ok");

    Background<void> run(
        [&] {
            bridge::bridge_handle_call(m_env, "sec", call("shell", {{"command", "sleep 30"}}, "c9"));
        },
        [&] { bridge::approvals_stop(*m_approvals, "c9"); });
    // Polls until stopping c9 succeeds, which is once the call is registered and can be stopped.
    // The stop then ends "sleep 30" early.
    ASSERT_TRUE(wait_for([&] { return bridge::approvals_stop(*m_approvals, "c9"); }));
    run.get();
    // A stopped shell call ends as an error, in both its last state and its post.
    EXPECT_EQ(states().back(), "error");
    EXPECT_EQ(posted(1)["status"], "error");
}

// A driver of the test's own behind the program's sessions: its launch
// gives a bare session and its action answers with a screenshot. No launch
// or action limit falls due on its manual clock.
TEST_F(RunnerTest, BrowserCallsRunOnTheProgramsSessions) {
    // Driver callbacks of the test's own stand behind the program's BrowserSessions.
    core::ManualClock clock;
    browser::DriverEnv driver;
    driver.clock = &clock;
    driver.launch = [](std::stop_token) -> core::Expected<std::unique_ptr<browser::BrowserSession>> {
        return std::make_unique<browser::BrowserSession>();
    };
    driver.run_action = [](browser::BrowserSession&, const browser::BrowserRequest& request,
                           std::stop_token) -> core::Expected<browser::BrowserOutput> {
        // The reply echoes the request's session key. The expected "shot of chat1" therefore shows
        // that the session key is the chat id.
        return browser::BrowserOutput{"shot of " + request.session_key, browser::BrowserImage{"QQ==", "image/png"}};
    };
    m_env.browser_sessions.set(std::make_shared<browser::BrowserSessions>(driver));

    bridge::bridge_handle_call(m_env, "sec", call("browser", {{"action", "screenshot"}}));
    EXPECT_EQ(states(), (std::vector<std::string>{"running", "done"}));
    auto body = posted();
    EXPECT_EQ(body["status"], "ok");
    EXPECT_EQ(body["output"], "shot of chat1");
    EXPECT_EQ(body["image"], "QQ==");
    EXPECT_EQ(body["image_mime"], "image/png");

    bridge::bridge_handle_call(m_env, "sec", call("browser", {{"action", "close"}}, "c2"));
    EXPECT_EQ(posted(1)["status"], "ok");
    EXPECT_EQ(posted(1)["output"], "Closed the browser for this chat.");
    // A close reports its text with no image key.
    EXPECT_FALSE(posted(1).contains("image"));

    // The program is ending: its sessions are gone.
    m_env.browser_sessions.reset();
    bridge::bridge_handle_call(m_env, "sec", call("browser", {{"action", "close"}}, "c3"));
    EXPECT_EQ(posted(2)["status"], "error");
    EXPECT_EQ(posted(2)["output"], "[stopped by the user]");
}

// Calls run on the blocking pool, where the file tools run in place: a
// call waiting for approval holds a thread there, and the next call still
// runs and posts beside it.
TEST_F(RunnerTest, CallTasksRunBesideACallWaitingForApproval) {
    // Answered on the test's way out if nobody answered it.
    struct Deny {
        bridge::Approvals& approvals;
        ~Deny() { bridge::approvals_answer(approvals, "c1", bridge::ApprovalAnswer::Deny); }
    } deny{*m_approvals};
    // start_call_task returns without waiting for the call. This write then waits for approval on
    // its own thread.
    bridge::start_call_task(m_env, "sec", call("write_file", {{"path", "w.txt"}, {"content", "x"}}, "c1"));
    ASSERT_TRUE(wait_for([&] { return notes() == 1; }));
    m_dir.write("r.txt", "read me\n");
    bridge::start_call_task(m_env, "sec", call("read_file", {{"path", "r.txt"}}, "c2"));
    // The read's result is the first post, while the write is still pending.
    ASSERT_TRUE(m_api.wait_count("POST", "/bridge/result", 1));
    auto read = posted(0);
    EXPECT_EQ(read["call_id"], "c2");
    EXPECT_EQ(read["status"], "ok");
    EXPECT_NE(read["output"].get<std::string>().find("read me"), std::string::npos);

    // Answering Deny lets the waiting write end. It posts "denied" second and writes no file.
    EXPECT_TRUE(bridge::approvals_answer(*m_approvals, "c1", bridge::ApprovalAnswer::Deny));
    ASSERT_TRUE(m_api.wait_count("POST", "/bridge/result", 2));
    EXPECT_EQ(posted(1)["status"], "denied");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "w.txt"));
}

// An unknown tool fails before any state is emitted, posts an error, and leaves the chat released.
TEST_F(RunnerTest, ParseFailureIsPostedAndReleased) {
    bridge::bridge_handle_call(m_env, "sec", call("no_such_tool", {}));
    EXPECT_TRUE(states().empty());
    EXPECT_EQ(posted()["status"], "error");
    EXPECT_EQ(m_running->count("chat1"), 0u);
}

}  // namespace
