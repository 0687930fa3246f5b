// Notifications on the desktop through org.freedesktop.Notifications.
//
// Every display keeps one session-bus connection with its own thread and
// GLib main context. The connection subscribes to ActionInvoked and
// NotificationClosed as soon as it exists, so a server that answers Notify
// and emits its signal at once loses nothing; a signal that overtakes the
// Notify reply waits briefly in a small buffer of early signals.
#include "notify/display.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include <gio/gio.h>

#include "core/runtime.h"
#include "core/text.h"
#include "notify/sound_icon.h"
#include "shell/shell.h"

namespace notify {

namespace {

constexpr const char* BUS_NAME = "org.freedesktop.Notifications";
constexpr const char* OBJECT_PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";
// Signals for ids we do not know yet (or never will: other programs'
// notifications on a broadcasting server).
constexpr size_t MAX_EARLY = 64;

// Falls back to a fixed text when GLib gives no error or no message.
std::string error_text(const GError* error) { return error && error->message ? error->message : "unknown D-Bus error"; }

}  // namespace

// Done, Approval, Online and Test count as received messages; every other kind, such as Failed,
// Network, Offline or Unlinked, counts as a network error.
std::string_view kind_category(NotifyKind kind) {
    switch (kind) {
        case NotifyKind::Done:
        case NotifyKind::Approval:
        case NotifyKind::Online:
        case NotifyKind::Test: return "im.received";
        default: return "network.error";
    }
}

// Approval shares the received category but gets the warning sound.
std::string_view kind_sound(NotifyKind kind) {
    switch (kind) {
        case NotifyKind::Done:
        case NotifyKind::Online:
        case NotifyKind::Test: return "message-new-instant";
        default: return "dialog-warning";
    }
}

// Works one character at a time, so an "&" already in the output is never escaped twice; quotes
// pass through unchanged.
std::string escape_body_markup(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// One listening connection and its waiters.
struct DbusDisplay::Link {
    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* conn = nullptr;
    // The subscription and handler ids are kept so run() can undo them after its loop ends.
    guint sub_action = 0;
    guint sub_closed = 0;
    gulong closed_handler = 0;
    std::jthread thread;
    // Set by run() only after both subscriptions exist, and cleared when the loop ends or the bus
    // closes; link() reuses only a link that is alive.
    std::atomic<bool> alive{false};

    std::function<void()> on_action;
    size_t max_waiters = 256;

    std::mutex mutex;
    // The arrival number lets wait_for find the oldest waiter to forget; a repeated id overwrites
    // its number.
    std::map<uint32_t, uint64_t> waiters;  // id -> order of arrival
    uint64_t next_order = 0;
    // Signals whose id had no waiter yet, holding at most MAX_EARLY with the oldest dropped first.
    std::deque<std::pair<uint32_t, bool>> early;  // id, is action

    ~Link() {
        if (thread.joinable()) {
            // Queued on the link's context, so it also ends a loop that has
            // not started running yet.
            GSource* idle = g_idle_source_new();
            g_source_set_callback(
                idle,
                [](gpointer l) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop, nullptr);
            g_source_attach(idle, ctx);
            g_source_unref(idle);
            thread.join();
        }
        // Released only after the join, because the listener thread uses the loop and the context
        // until it returns.
        if (loop) g_main_loop_unref(loop);
        if (ctx) g_main_context_unref(ctx);
    }

    // A signal for `id` arrived (listener thread).
    void deliver(uint32_t id, bool action) {
        bool fire = false;
        {
            std::lock_guard lock(mutex);
            auto it = waiters.find(id);
            // A close and an action both retire the waiter, but only an action runs the callback.
            // A second signal for the same id then lands in the early buffer.
            if (it != waiters.end()) {
                waiters.erase(it);
                fire = action;
            } else {
                early.emplace_back(id, action);
                if (early.size() > MAX_EARLY) early.pop_front();
            }
        }
        // The callback runs after the mutex is released.
        if (fire && on_action) on_action();
    }

    // Notify answered `id` (caller's thread).
    void wait_for(uint32_t id) {
        bool fire = false;
        {
            std::lock_guard lock(mutex);
            // Covers a signal that overtook the Notify reply: it is consumed here instead of
            // registering a waiter.
            auto it = std::find_if(early.begin(), early.end(), [&](const auto& e) { return e.first == id; });
            if (it != early.end()) {
                fire = it->second;
                early.erase(it);
            } else {
                waiters[id] = next_order++;
                // Past the limit, the waiter with the smallest arrival number goes. Example: with
                // a limit of 2 and ids 5, 9 and 3 registered in that order, id 5 is forgotten.
                if (waiters.size() > max_waiters) {
                    auto oldest = std::min_element(waiters.begin(), waiters.end(),
                                                   [](const auto& a, const auto& b) { return a.second < b.second; });
                    waiters.erase(oldest);
                }
            }
        }
        if (fire && on_action) on_action();
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                          GVariant* params, gpointer data) {
        auto* link = static_cast<Link*>(data);
        bool action = g_strcmp0(member, "ActionInvoked") == 0;
        if (!action && g_strcmp0(member, "NotificationClosed") != 0) return;
        // The id is read only when the body has the signature each signal carries: (us) for
        // ActionInvoked and (uu) for NotificationClosed.
        if (!g_variant_is_of_type(params, action ? G_VARIANT_TYPE("(us)") : G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0;
        g_variant_get_child(params, 0, "u", &id);
        link->deliver(id, action);
    }

    static void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
        auto* link = static_cast<Link*>(data);
        // Clearing alive makes the next link() call build a fresh connection. Waiters and early
        // signals from the old bus are dropped with it.
        link->alive = false;
        {
            std::lock_guard lock(link->mutex);
            link->waiters.clear();
            link->early.clear();
        }
        g_main_loop_quit(link->loop);
    }

    // The listener thread: connects, subscribes, then runs the loop until
    // the connection closes or the link is destroyed.
    void run(std::string address, std::promise<core::Expected<void>> ready) {
        // Making ctx the thread default means the connection and its signal callbacks dispatch on
        // this thread's loop.
        g_main_context_push_thread_default(ctx);
        g_autoptr(GError) error = nullptr;
        // The error from the lookup is kept, so a failed lookup reports its reason through
        // error_text.
        if (address.empty()) {
            g_autofree gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (found) address = found;
        }
        if (!address.empty()) {
            // The flags authenticate as a client and register with the message bus, which gives
            // the connection a unique name.
            conn = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        }
        if (!conn) {
            // link() is blocked on this promise; the thread then returns without running a loop.
            ready.set_value(core::fail(error_text(error)));
            g_main_context_pop_thread_default(ctx);
            return;
        }
        // Without this, a closed bus would end the whole process.
        g_dbus_connection_set_exit_on_close(conn, FALSE);
        // Only the service that owns the name may click or close ours.
        sub_action = g_dbus_connection_signal_subscribe(conn, BUS_NAME, INTERFACE, "ActionInvoked", nullptr, nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        sub_closed = g_dbus_connection_signal_subscribe(conn, BUS_NAME, INTERFACE, "NotificationClosed", nullptr,
                                                        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        closed_handler = g_signal_connect(conn, "closed", G_CALLBACK(on_closed), this);
        // Set before the promise is fulfilled, so link() finds the new link alive as soon as its
        // wait returns.
        alive = true;
        ready.set_value(core::ok());

        g_main_loop_run(loop);

        alive = false;
        g_dbus_connection_signal_unsubscribe(conn, sub_action);
        g_dbus_connection_signal_unsubscribe(conn, sub_closed);
        g_signal_handler_disconnect(conn, closed_handler);
        if (!g_dbus_connection_is_closed(conn)) g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
        conn = nullptr;
        // Pending unsubscribe notifications are dispatched here.
        while (g_main_context_iteration(ctx, FALSE)) {
        }
        g_main_context_pop_thread_default(ctx);
    }
};

DbusDisplay::DbusDisplay(DisplayOptions options) : m_options(std::move(options)) {
    // The defaults are filled here so the rest of the class can call each option without checking
    // it.
    if (!m_options.on_action) m_options.on_action = [] { shell::window_bring_forward("main"); };
    if (!m_options.play_sound) {
        m_options.play_sound = [](std::string_view name) {
            // A sound that gets no thread is left out; the notification shows.
            (void)core::spawn("notify-sound", [name = std::string(name)] { play_notification_sound(name); });
        };
    }
    if (!m_options.icon_path) m_options.icon_path = [] { return notification_icon_path(); };
}

DbusDisplay::~DbusDisplay() = default;

core::Expected<std::shared_ptr<DbusDisplay::Link>> DbusDisplay::link() {
    std::shared_ptr<Link> dead;
    {
        std::lock_guard lock(m_link_mutex);
        if (m_link && m_link->alive) return m_link;
        // A dead link is taken out under the lock, and its destructor runs below, outside it,
        // because destroying it joins its thread.
        dead = std::move(m_link);
    }
    dead.reset();  // joins its thread, outside the lock

    auto fresh = std::make_shared<Link>();
    fresh->ctx = g_main_context_new();
    fresh->loop = g_main_loop_new(fresh->ctx, FALSE);
    fresh->on_action = m_options.on_action;
    fresh->max_waiters = m_options.max_waiters;
    auto ready = std::make_shared<std::promise<core::Expected<void>>>();
    auto connected = ready->get_future();
    Link* raw = fresh.get();
    auto started =
        core::spawn_joinable("notify-bus", [raw, address = m_options.bus_address, ready](std::stop_token) mutable {
            raw->run(std::move(address), std::move(*ready));
        });
    if (!started) return started.failure();
    fresh->thread = std::move(*started);
    // Blocks until run() has subscribed or failed. On failure `fresh` is destroyed here and its
    // thread joined.
    auto result = connected.get();
    if (!result) return core::fail(result.error());

    std::shared_ptr<Link> spare;
    std::shared_ptr<Link> chosen;
    {
        std::lock_guard lock(m_link_mutex);
        // Two callers may each build a link; the one that finishes second keeps the link already
        // stored. The spare is destroyed at return, after the lock is released.
        if (m_link && m_link->alive) {
            spare = std::move(fresh);  // another show connected first
        } else {
            spare = std::move(m_link);
            m_link = std::move(fresh);
        }
        chosen = m_link;
    }
    return chosen;
}

// Uses the same time-out as Notify.
std::vector<std::string> DbusDisplay::probe_capabilities(Link& link) {
    std::vector<std::string> caps;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        link.conn, BUS_NAME, OBJECT_PATH, INTERFACE, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(m_options.call_timeout.count()), nullptr, &error);
    if (!reply) return caps;  // a failed probe counts as no capabilities, for good
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* cap = nullptr;
    while (g_variant_iter_loop(iter, "&s", &cap)) caps.emplace_back(cap);
    return caps;
}

core::Expected<void> DbusDisplay::show(NotifyKind kind, const std::string& title, const std::string& body, bool sound) {
    // The icon is looked up before connecting.
    std::optional<std::string> icon = m_options.icon_path();
    auto link = TRY(this->link());

    // The capabilities are asked once, before the first Notify, because the
    // body must be escaped for services that read it as markup.
    std::vector<std::string> caps;
    {
        std::unique_lock lock(m_caps_mutex);
        // Later callers wait for the one probe instead of sending their own.
        m_caps_cv.wait(lock, [&] { return !m_probing; });
        // The list is cached for the display's lifetime and is not probed again after a reconnect.
        if (!m_caps) {
            m_probing = true;
            // The lock is dropped during the D-Bus call; other callers wait on m_probing through
            // the condition variable.
            lock.unlock();
            auto probed = probe_capabilities(*link);
            lock.lock();
            m_caps = std::move(probed);
            m_probing = false;
            m_caps_cv.notify_all();
        }
        caps = *m_caps;
    }
    auto has = [&](std::string_view cap) { return std::find(caps.begin(), caps.end(), cap) != caps.end(); };

    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(std::string(kind_category(kind)).c_str()));
    // With sound off, the hint asks the service to stay silent.
    if (sound)
        g_variant_builder_add(&hints, "{sv}", "sound-name",
                              g_variant_new_string(std::string(kind_sound(kind)).c_str()));
    else
        g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    // The "default" action is the one a click on the notification body invokes, so it arrives as
    // ActionInvoked.
    const gchar* actions[] = {"default", "Open", nullptr};
    std::string icon_text = icon ? core::lossy_utf8(*icon) : std::string();
    std::string shown_body = has("body-markup") ? escape_body_markup(body) : body;
    // A replaces id of 0 asks for a new notification, and an expiry of -1 leaves the time-out to
    // the server. The floating variant is consumed by the call.
    GVariant* params = g_variant_new("(susss^asa{sv}i)", "Quelt Agent", guint32{0}, icon_text.c_str(), title.c_str(),
                                     shown_body.c_str(), actions, &hints, gint32{-1});

    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        link->conn, BUS_NAME, OBJECT_PATH, INTERFACE, "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(m_options.call_timeout.count()), nullptr, &error);
    // Returns before any sound is played or any waiter is registered.
    if (!reply) return core::fail(error_text(error));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);

    // The program plays the sound itself only when the service lacks the "sound" capability.
    if (sound && !has("sound")) m_options.play_sound(kind_sound(kind));
    // Registered after the reply; any signal that came first is already in the early buffer.
    link->wait_for(id);
    return core::ok();
}

size_t DbusDisplay::waiting() const {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(m_link_mutex);
        // The pointer is copied under the display's lock, and the link's own mutex is taken only
        // after that lock is released, so the two are never held together.
        link = m_link;
    }
    if (!link) return 0;
    std::lock_guard lock(link->mutex);
    return link->waiters.size();
}

std::optional<std::vector<std::string>> DbusDisplay::capabilities() const {
    std::lock_guard lock(m_caps_mutex);
    return m_caps;
}

}  // namespace notify
