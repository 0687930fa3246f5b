#pragma once
// The real program's loopback build (quelt-agent-loopback) on the shared
// private desktop, against fake services on the two addresses compiled into
// it: the app origin serves the test's page and takes what the page reports
// under /report/, and the API links the device and hands out calls through
// a poll it holds open.
//
//   LoopbackProgram loopback(linking_page("page-token"));
//   ASSERT_TRUE(loopback.start_linked());
//   loopback.hand_out("call-1", "shell", {{"command", "echo hi"}}, workspace.path());
//   ASSERT_TRUE(loopback.app.wait_count("POST", "/report/call-done", 1, testing_support::kWaitLimit));
//
// On every way out the held poll is let go and the program stopped before
// the services go.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "support/e2e_env.h"
#include "support/fake_api.h"

namespace testing_support {

// The ports of the loopback build's app origin and API, as the build
// compiles them into it.
extern const int kLoopbackAppPort;
extern const int kLoopbackApiPort;

// Whether 127.0.0.1:`port` can be bound now.
bool port_free(int port);

// The fixed ports lie in the range the system hands out to outgoing
// connections, and such a connection keeps its port for up to a minute
// after its close: a fixed-port server waits this long for its port before
// it gives up with "port in use".
inline constexpr std::chrono::seconds kPortWait{120};

// The chat the linking page puts in mode "ask", and hand_out's calls belong to.
inline constexpr std::string_view kLinkedChat = "chat-e2e";

// Starts an unlocked keyring on the shared desktop, so that linking never
// waits for a password prompt; once per test program.
::testing::AssertionResult unlock_keyring();

// A page for the app origin that links the device with `token`, puts
// kLinkedChat in mode "ask" and then reports "linked" (the link's answer).
// It reports every call event as "call-<state>", approves each pending call
// (reporting the answer as "decided") and reports the output events as
// "output"; a failed link as "link-failed".
std::string linking_page(std::string_view token);

class LoopbackProgram {
public:
    // Binds both ports (throws when one is taken). The app origin serves
    // `page` at "/" and answers its reports with 204; the API answers the
    // link (device "dev-1", secret "dev-secret") and the results, and holds
    // each poll until release_held() or a call is handed out.
    explicit LoopbackProgram(std::string page);
    ~LoopbackProgram();
    LoopbackProgram(const LoopbackProgram&) = delete;
    LoopbackProgram& operator=(const LoopbackProgram&) = delete;

    // Starts the program.
    ::testing::AssertionResult start();
    // With an unlocked keyring, starts the program and waits until the page
    // reported "linked" and the program's first poll has arrived.
    ::testing::AssertionResult start_linked();

    // The program, once started.
    E2eProcess& program() { return *m_program; }

    // Hands the program a call of kLinkedChat through the held poll.
    void hand_out(const std::string& id, const std::string& tool, core::Json args, const std::string& workspace);

    // Lets go of the held poll and stops the program.
    void stop();

private:
    // Runs before the services bind (members start in this order).
    static bool wait_for_free_ports();
    bool m_ports_waited = wait_for_free_ports();

public:
    FakeApi app{kLoopbackAppPort};
    FakeApi api{kLoopbackApiPort};

private:
    std::shared_ptr<E2eProcess> m_program;
};

}  // namespace testing_support
