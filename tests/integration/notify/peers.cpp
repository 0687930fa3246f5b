/*
 * Helpers for the notification tests: spawning and reaping child processes, a throwaway
 * dbus-daemon, a fake org.freedesktop.Notifications service, a forged signal sender and a headless
 * X server. Child starts a program in its own process group with stdin and stderr on /dev/null
 * and, when asked, stdout on a pipe that line() reads one line at a time; run(), PrivateBus and
 * XServer all build on it. PrivateBus takes the bus address from the daemon's first output line
 * and XServer takes the display number the same way, so both depend on it arriving before line()
 * gives up. TestServer runs its bus connection on a private GLib main context in its own thread,
 * sharing recorded calls, reply mode and held invocations with the test thread under a mutex.
 */
#include "peers.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent's environment, the base that merged_env overrides.
extern char** environ;

namespace notify_test {

namespace {

// The test's own calls to the private bus: a busy machine answers late, and
// only one that never answers may fail a test.
const gint kCallLimit = gint(std::chrono::milliseconds(testing_support::kWaitLimit).count());

// Copies the current environment, dropping each entry whose name (text before the first '=') also
// appears in extra, then appends extra; e.g. HOME=/root with extra {"HOME=/tmp/h"} yields only
// HOME=/tmp/h, at the end.
std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : extra)
            if (x.substr(0, x.find('=')) == name) replaced = true;
        if (!replaced) out.push_back(entry);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// Opens a new connection that authenticates and registers with the bus, so it gets its own unique
// name; returns nullptr on failure, with the error text discarded.
GDBusConnection* connect_bus(const std::string& address) {
    GError* error = nullptr;
    auto* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return conn;
}

}  // namespace

// ---------------------------------------------------------------- Child

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool capture) {
    // -1 marks "no pipe"; if pipe2 fails the constructor returns before spawning anything.
    int pipefd[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe's own descriptors out of the child; the copy dup2 places on fd 1
    // does not carry the flag, so that one survives exec.
    if (capture && ::pipe2(pipefd, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture)
        posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child leads a new process group whose id equals its pid; kill() relies on this to signal
    // the child and anything it starts in one killpg.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    // argv and envs stay alive until posix_spawnp returns, which is as long as these pointers are
    // used.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto envs = merged_env(env);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp searches PATH for args[0]; on failure m_pid = -1 marks no child, which
    // poll_exit and kill then skip.
    if (::posix_spawnp(&m_pid, args[0], &actions, &attr, args.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent closes its write end so read() sees end of file once the child and its
    // descendants have closed theirs.
    if (capture) {
        ::close(pipefd[1]);
        m_out = pipefd[0];
    }
}

// Kills and reaps before closing the pipe, so no child outlives the object.
Child::~Child() {
    kill();
    if (m_out >= 0) ::close(m_out);
}

// Returns the next newline-terminated line without its newline, keeping extra bytes in m_buffer
// for later calls; nullopt when the deadline passes, when there is no pipe, or when the child
// closes stdout, in which case an unterminated tail is not returned.
std::optional<std::string> Child::line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string out = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return out;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_out < 0) return std::nullopt;
        pollfd p{m_out, POLLIN, 0};
        // A timeout or interrupted poll loops back, and the remaining time recomputed above then
        // ends the wait.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(m_out, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        m_buffer.append(buf, static_cast<size_t>(n));
    }
}

std::optional<int> Child::poll_exit() {
    // A status once seen is cached, since a reaped pid cannot be waited for again.
    if (m_status || m_pid <= 0) return m_status;
    int status = 0;
    // Non-blocking; a child ended by a signal is reported as 128.
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return m_status;
}

void Child::kill() {
    if (m_pid <= 0 || m_status) return;
    ::killpg(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Recorded as 128 + SIGKILL, so poll_exit afterwards returns 137 without waiting again.
    m_status = 128 + SIGKILL;
}

// Runs a command to completion and returns its exit status with its stdout, each line
// newline-terminated; status -1 if it does not exit within wait_for's limit.
std::pair<int, std::string> run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    Child child(argv, env, true);
    std::string out;
    while (auto l = child.line()) out += *l + "\n";
    if (!testing_support::wait_for([&] { return child.poll_exit().has_value(); })) return {-1, out};
    return {*child.poll_exit(), out};
}

// ---------------------------------------------------------------- PrivateBus

PrivateBus::PrivateBus() {
    // A session bus listening on a socket in the temporary directory, whose policy lets any
    // connection own any name and send anywhere, so the test server and the impostor may both act
    // freely.
    std::string config = m_dir.write("bus.conf",
                                     R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + m_dir.path() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    // --print-address=1 writes the address to stdout, which capture=true pipes back; the first
    // line read is that address, left empty if none arrives in time.
    m_daemon = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"},
        std::vector<std::string>{}, true);
    if (auto l = m_daemon->line()) m_address = *l;
}

bool PrivateBus::has_owner(const std::string& name) {
    // A fresh connection per query, closed afterwards; any failure reads as not owned.
    GDBusConnection* conn = connect_bus(m_address);
    if (!conn) return false;
    GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallLimit, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    return owned;
}

// ---------------------------------------------------------------- TestServer

namespace {

// Introspection data for the registered object; GDBus rejects incoming calls whose arguments do
// not match these signatures before on_call runs.
constexpr const char* SERVER_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

}  // namespace

// caps and caps_fail are set before the thread starts; mutex guards the second group, which
// on_call writes on the server thread and the public methods read from the test thread.
struct TestServer::Impl {
    std::vector<std::string> caps;
    bool caps_fail = false;
    // The server's own main context, so its connection dispatches on the server thread rather than
    // on the caller's default context.
    GMainContext* ctx = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    GDBusConnection* conn = nullptr;
    guint registration = 0;
    std::thread thread;

    std::mutex mutex;
    NotifyMode mode = NotifyMode::Reply;
    std::vector<NotifyCall> calls;
    // Notify invocations left unanswered in NoReply mode, each holding a reference until the
    // destructor answers it.
    std::vector<GDBusMethodInvocation*> held;
    int cap_calls = 0;
    // Ids start at 1 and every Notify call takes the next one whatever the mode, so the first call
    // gets 1.
    uint32_t next_id = 1;

    // Runs on the server thread for each method call on the object; a Notify call is recorded
    // first and then answered as the current mode says.
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(method, "GetCapabilities") == 0) {
            std::lock_guard lock(self->mutex);
            ++self->cap_calls;
            if (self->caps_fail) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no caps");
                return;
            }
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            for (const auto& c : self->caps) g_variant_builder_add(&b, "s", c.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &b));
            return;
        }
        NotifyCall call;
        call.sender = sender;
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        // The &s forms borrow strings from params, so they are copied into std::string before this
        // handler returns.
        g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &call.replaces_id, &icon, &summary, &body, &actions, &hints,
                      &call.expire_timeout);
        call.app_name = app;
        call.app_icon = icon;
        call.summary = summary;
        call.body = body;
        const gchar* a = nullptr;
        while (g_variant_iter_loop(actions, "&s", &a)) call.actions.emplace_back(a);
        g_variant_iter_free(actions);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
            // Printed with type annotations, e.g. a string hint as 'dialog-warning' and a boolean
            // as true; hint_keys keeps the order the client sent.
            gchar* printed = g_variant_print(value, TRUE);
            call.hint_keys.emplace_back(key);
            call.hints[key] = printed;
            g_free(printed);
        }
        g_variant_iter_free(hints);

        std::unique_lock lock(self->mutex);
        NotifyMode mode = self->mode;
        call.id = self->next_id++;
        self->calls.push_back(call);
        switch (mode) {
            case NotifyMode::Error:
                // Released before answering so no bus call is made with the mutex held.
                lock.unlock();
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                           "refused by the test server");
                return;
            // The reference is taken while the lock is still held; the caller waits until its own
            // timeout or the destructor's error reply.
            case NotifyMode::NoReply: self->held.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation))); return;
            case NotifyMode::WrongType: {
                lock.unlock();
                // Sent by hand: GDBus would refuse a reply that breaks the
                // introspection data.
                GDBusMessage* reply = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
                // The declared out argument is u, while this body is (s).
                g_dbus_message_set_body(reply, g_variant_new("(s)", "seven"));
                g_dbus_connection_send_message(self->conn, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
                g_object_unref(reply);
                return;
            }
            case NotifyMode::ActionBeforeReply:
            case NotifyMode::ClosedBeforeReply: {
                lock.unlock();
                // Signal first and reply after, both queued on the same connection, so the client
                // receives the signal before it learns the id.
                bool action = mode == NotifyMode::ActionBeforeReply;
                g_dbus_connection_emit_signal(
                    self->conn, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                    action ? "ActionInvoked" : "NotificationClosed",
                    action ? g_variant_new("(us)", call.id, "default") : g_variant_new("(uu)", call.id, 3u), nullptr);
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
                return;
            }
            case NotifyMode::Reply:
                lock.unlock();
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
                return;
        }
    }

    // For unicast the destination is the sender of the call with this id, or else the first
    // recorded call's sender; the flush makes the signal leave before the test goes on.
    void emit(uint32_t id, const char* member, GVariant* params, bool unicast) {
        std::string dest;
        if (unicast) {
            std::lock_guard lock(mutex);
            for (const auto& c : calls)
                if (c.id == id || dest.empty()) dest = c.sender;
        }
        g_dbus_connection_emit_signal(conn, unicast ? dest.c_str() : nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", member, params, nullptr);
        g_dbus_connection_flush_sync(conn, nullptr, nullptr);
    }
};

// Returns only after the thread has connected, registered the object and requested the name; ready
// is captured by reference, which holds because done.wait() blocks until set_value.
TestServer::TestServer(const std::string& address, std::vector<std::string> capabilities, bool caps_fail)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->caps = std::move(capabilities);
    m_impl->caps_fail = caps_fail;
    std::promise<void> ready;
    auto done = ready.get_future();
    Impl* impl = m_impl.get();
    // impl and address are copied into the thread; m_impl keeps Impl alive until the destructor
    // joins.
    impl->thread = std::thread([impl, address, &ready] {
        // Makes ctx the thread-default context before connecting, so the connection's callbacks
        // are dispatched by this thread's loop.
        g_main_context_push_thread_default(impl->ctx);
        impl->conn = connect_bus(address);
        if (impl->conn) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(SERVER_XML, nullptr);
            static const GDBusInterfaceVTable vtable = {Impl::on_call, nullptr, nullptr, {}};
            impl->registration = g_dbus_connection_register_object(
                impl->conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, impl, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            GVariant* r = g_dbus_connection_call_sync(
                impl->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, kCallLimit, nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
        // Set even if connecting failed, so the constructor never hangs; no object is then
        // registered on any bus.
        ready.set_value();
        g_main_loop_run(impl->loop);
        if (impl->conn) {
            g_dbus_connection_unregister_object(impl->conn, impl->registration);
            g_dbus_connection_close_sync(impl->conn, nullptr, nullptr);
            g_object_unref(impl->conn);
        }
        // Dispatches whatever is still pending on ctx after closing, before popping it.
        while (g_main_context_iteration(impl->ctx, FALSE)) {
        }
        g_main_context_pop_thread_default(impl->ctx);
    });
    done.wait();
}

// Fails held invocations first so no client stays waiting, then quits the loop from inside its own
// context and joins before freeing loop and context.
TestServer::~TestServer() {
    {
        std::lock_guard lock(m_impl->mutex);
        for (auto* inv : m_impl->held) {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "gone");
            g_object_unref(inv);
        }
        m_impl->held.clear();
    }
    // The quit runs as an idle source attached to ctx, so it executes on the server thread.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        m_impl->loop, nullptr);
    g_source_attach(idle, m_impl->ctx);
    g_source_unref(idle);
    m_impl->thread.join();
    g_main_loop_unref(m_impl->loop);
    g_main_context_unref(m_impl->ctx);
}

void TestServer::set_mode(NotifyMode mode) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->mode = mode;
}

std::vector<NotifyCall> TestServer::calls() {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->calls;
}

int TestServer::capability_calls() {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->cap_calls;
}

void TestServer::emit_action(uint32_t id, const std::string& key, bool unicast) {
    m_impl->emit(id, "ActionInvoked", g_variant_new("(us)", id, key.c_str()), unicast);
}

void TestServer::emit_closed(uint32_t id, uint32_t reason, bool unicast) {
    m_impl->emit(id, "NotificationClosed", g_variant_new("(uu)", id, reason), unicast);
}

// Sends a Notifications signal from a new connection with its own unique name, so its sender
// differs from the service's. If connecting fails the floating params is sunk and released so it
// does not leak.
void emit_as_impostor(const std::string& address, const char* member, GVariant* params) {
    GDBusConnection* conn = connect_bus(address);
    if (!conn) {
        g_variant_unref(g_variant_ref_sink(params));
        return;
    }
    g_dbus_connection_emit_signal(conn, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  member, params, nullptr);
    // A round trip to the bus: once it answers, it has routed the signal.
    GVariant* id = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                               G_DBUS_CALL_FLAGS_NONE, kCallLimit, nullptr, nullptr);
    if (id) g_variant_unref(id);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
}

// ---------------------------------------------------------------- XServer

XServer::XServer() {
    // -displayfd 1 makes Xvfb pick a free display and write its number on stdout; prefixed with
    // ':' it becomes the DISPLAY value.
    m_server = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
        std::vector<std::string>{}, true);
    if (auto l = m_server->line()) m_display = ":" + *l;
}

}  // namespace notify_test
