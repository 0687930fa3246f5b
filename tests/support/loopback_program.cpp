/*
 * Support for end-to-end tests that run the quelt-agent-loopback program against two local test
 * servers, an app server and an API server, on fixed ports read from the build's origin macros.
 * linking_page builds the page the program loads. That page links with a token, sets the linked
 * chat to ask mode, allows every pending call, and posts each event to /report/... one after
 * another. A LoopbackProgram sets the default answers of both servers. start_linked then unlocks
 * the keyring, spawns the program and waits for the page's "linked" report and the first bridge
 * poll. hand_out scripts the next poll answer, and stop releases held requests before stopping the
 * program.
 */
#include "support/loopback_program.h"

#include <chrono>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/wait.h"

namespace testing_support {

using namespace std::chrono_literals;

namespace {

// The port of "http://127.0.0.1:47810".
constexpr int origin_port(std::string_view origin) {
    int port = 0;
    for (char c : origin.substr(origin.rfind(':') + 1)) port = port * 10 + (c - '0');
    return port;
}

}  // namespace

const int kLoopbackAppPort = origin_port(QUELT_LOOPBACK_APP_ORIGIN);
const int kLoopbackApiPort = origin_port(QUELT_LOOPBACK_API_ORIGIN);

std::string linking_page(std::string_view token) {
    // The token and the chat id are inserted through Json dump, so they reach the script as quoted
    // and escaped string literals.
    return R"(<!doctype html><html><body><script>
const Q = window.__QUELT_INTERNALS__;
// One report at a time: parallel fetches may arrive out of order, and tests
// read a report's arrival as "everything the page saw before it is here".
let sent = Promise.resolve();
function report(kind, data) {
  const body = JSON.stringify(data);
  sent = sent.then(function () { return fetch('/report/' + kind, {method: 'POST', body: body}); }).catch(function () {});
}
Q.listen('agent://call', function (e) {
  report('call-' + e.payload.state, e.payload);
  if (e.payload.state === 'pending')
    Q.invoke('agent_decide', {callId: e.payload.call_id, answer: 'allow'}).then(function (r) { report('decided', r); });
});
Q.listen('agent://output', function (e) { report('output', e.payload); });
Q.invoke('agent_link', {token: )" +
           core::Json(token).dump() + R"(}).then(function (info) {
  return Q.invoke('agent_set_mode', {chat: )" +
           core::Json(kLinkedChat).dump() + R"(, mode: 'ask'}).then(function () { report('linked', info); });
}, function (err) { report('link-failed', err); });
</script></body></html>)";
}

::testing::AssertionResult unlock_keyring() {
    // The daemon stays for the rest of the test program's desktop.
    static bool unlocked = false;
    // Only a successful unlock sets the flag; after a failure the next call tries again.
    if (unlocked) return ::testing::AssertionSuccess();
    E2eEnv* env = shared_e2e_env();
    if (!env) return ::testing::AssertionFailure() << "no desktop";
    auto keyring = env->run(
        {"sh", "-c", "printf test | gnome-keyring-daemon --daemonize --unlock --components=secrets"}, kWaitLimit);
    if (keyring.status != 0) return ::testing::AssertionFailure() << "the keyring did not unlock: " << keyring.err;
    unlocked = true;
    return ::testing::AssertionSuccess();
}

bool port_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // SO_REUSEADDR lets a port in TIME_WAIT count as free, as it does for the servers, which bind
    // with the same option.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

bool LoopbackProgram::wait_for_free_ports() {
    // Both fixed ports must bind, since the servers listen on exactly those ports.
    return wait_for([] { return port_free(kLoopbackAppPort) && port_free(kLoopbackApiPort); }, kPortWait);
}

LoopbackProgram::LoopbackProgram(std::string page) {
    app.set_default("GET", "/", {200, std::move(page), "text/html"});
    app.set_default("POST", "/report/*", {204, ""});
    api.set_default("POST", "/bridge/devices", {201, R"({"device":{"id":"dev-1"},"secret":"dev-secret"})"});
    api.set_default("POST", "/bridge/result", {200, "{}"});
    api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 0ms, true});
}

LoopbackProgram::~LoopbackProgram() { stop(); }

::testing::AssertionResult LoopbackProgram::start() {
    E2eEnv* env = shared_e2e_env();
    if (!env) return ::testing::AssertionFailure() << "no desktop";
    auto program = env->spawn({QUELT_BINARY_DIR "/quelt-agent-loopback"});
    if (!program) return ::testing::AssertionFailure() << program.error();
    m_program = std::move(*program);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult LoopbackProgram::start_linked() {
    // The keyring is unlocked before the program starts.
    if (auto unlocked = unlock_keyring(); !unlocked) return unlocked;
    if (auto started = start(); !started) return started;
    // The page's "linked" report is sent only after agent_link and agent_set_mode have both
    // succeeded; on timeout the program's stderr is attached.
    if (!app.wait_count("POST", "/report/linked", 1, kWaitLimit))
        return ::testing::AssertionFailure() << "the page did not link: " << m_program->stderr_text();
    if (!api.wait_count("GET", "/bridge/poll", 1, kWaitLimit))
        return ::testing::AssertionFailure() << "the program did not poll: " << m_program->stderr_text();
    return ::testing::AssertionSuccess();
}

void LoopbackProgram::hand_out(const std::string& id, const std::string& tool, core::Json args,
                               const std::string& workspace) {
    core::Json call = {
        {"id", id}, {"tool", tool}, {"args", std::move(args)}, {"chat", kLinkedChat}, {"workspace", workspace}};
    // The poll answer carries the call under "call" for the linked chat; it is scripted before
    // release_held is called.
    api.script("GET", "/bridge/poll", {{200, core::Json{{"call", std::move(call)}}.dump()}});
    api.release_held();
}

void LoopbackProgram::stop() {
    // The destructor also calls stop, so it runs again after an explicit call.
    api.release_held();
    if (m_program) m_program->stop();
}

}  // namespace testing_support
