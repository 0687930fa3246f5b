#pragma once
// Real peers for the notification tests: child processes, a private D-Bus
// session bus, a GDBus notification server written for the tests, an X
// server and dunst.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <gio/gio.h>

#include "support/temp_dir.h"

namespace notify_test {

// A child process in its own process group, killed when destroyed.
class Child {
public:
    // `env` entries "NAME=value" are added to (or replace in) the
    // environment. With `capture`, standard output is readable by line().
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, bool capture = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    bool started() const { return m_pid > 0; }
    // One line of standard output (without the newline), waiting at most
    // `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit = testing_support::kWaitLimit);
    // Exit status once it ended, or nullopt while it runs.
    std::optional<int> poll_exit();
    void kill();

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
    std::optional<int> m_status;
};

// Runs a program to its end; returns its exit status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// A dbus-daemon of our own, without service activation, so that nothing is
// started behind the tests' back.
class PrivateBus {
public:
    PrivateBus();
    const std::string& address() const { return m_address; }
    std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + m_address; }
    // True once `name` has an owner on the bus.
    bool has_owner(const std::string& name);

private:
    testing_support::TempDir m_dir;
    std::unique_ptr<Child> m_daemon;
    std::string m_address;
};

// What the test server does with the next Notify calls.
enum class NotifyMode { Reply, Error, NoReply, WrongType, ActionBeforeReply, ClosedBeforeReply };

struct NotifyCall {
    std::string sender;
    std::string app_name;
    uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::vector<std::string> hint_keys;        // in the order sent
    std::map<std::string, std::string> hints;  // values printed as GVariant text
    int32_t expire_timeout = 0;
    uint32_t id = 0;
};

// org.freedesktop.Notifications on a private bus, on its own thread.
class TestServer {
public:
    TestServer(const std::string& address, std::vector<std::string> capabilities, bool caps_fail = false);
    ~TestServer();

    void set_mode(NotifyMode mode);
    std::vector<NotifyCall> calls();
    int capability_calls();
    // Signals from the server; `unicast` sends them to the caller of the
    // Notify that made `id` (or the last caller) instead of broadcasting.
    void emit_action(uint32_t id, const std::string& key, bool unicast = false);
    void emit_closed(uint32_t id, uint32_t reason, bool unicast = false);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A plain bus connection that emits a signal under its own name (an
// impostor of the notification service).
void emit_as_impostor(const std::string& address, const char* member, GVariant* params);

// Xvfb on a free display number.
class XServer {
public:
    XServer();
    const std::string& display() const { return m_display; }
    bool ok() const { return !m_display.empty(); }

private:
    std::unique_ptr<Child> m_server;
    std::string m_display;
};

}  // namespace notify_test
