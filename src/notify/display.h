#pragma once
// The desktop notification service over D-Bus (org.freedesktop.Notifications).
//
// One listening session-bus connection per display, subscribed to
// ActionInvoked and NotificationClosed before its first Notify call, serves
// every notification: a map from notification id to its waiter replaces one
// blocked thread per notification. Calls are bounded by a time-out.
//
// THREAD-SAFETY: thread-safe. show() blocks; call it on the blocking pool.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "notify/kinds.h"

namespace notify {

// The "category" hint and the sound name of each kind.
std::string_view kind_category(NotifyKind kind);
std::string_view kind_sound(NotifyKind kind);

// "&", "<" and ">" as entities, for services that read the body as markup.
std::string escape_body_markup(std::string_view body);

struct DisplayOptions {
    // Empty: the session bus of the environment, looked up at each connect.
    std::string bus_address;
    // Bounds every call to the service (Notify, GetCapabilities).
    std::chrono::milliseconds call_timeout{10000};
    // Notifications still waiting for a click or close; persistent servers
    // may never close them, so the oldest is forgotten past this many.
    size_t max_waiters = 256;
    // The user clicked a notification. Default: brings window "main" forward.
    std::function<void()> on_action;
    // Plays a sound when the service cannot. Default: a detached thread
    // running play_notification_sound.
    std::function<void(std::string_view sound_name)> play_sound;
    // The icon's path. Default: notification_icon_path().
    std::function<std::optional<std::string>()> icon_path;
};

// The program holds one in its states: its listener serves clicks until the
// program ends.
class DbusDisplay {
public:
    explicit DbusDisplay(DisplayOptions options = {});
    ~DbusDisplay();
    DbusDisplay(const DbusDisplay&) = delete;
    DbusDisplay& operator=(const DbusDisplay&) = delete;

    // Shows one notification. Error: the D-Bus client's text; then nothing
    // is played and nothing waits. Blocks.
    core::Expected<void> show(NotifyKind kind, const std::string& title, const std::string& body, bool sound);

    // Notifications waiting for their click or close (tests).
    size_t waiting() const;
    // The capabilities once probed (tests): nullopt before the probe.
    std::optional<std::vector<std::string>> capabilities() const;

    struct Link;

private:
    core::Expected<std::shared_ptr<Link>> link();
    std::vector<std::string> probe_capabilities(Link& link);

    DisplayOptions m_options;
    mutable std::mutex m_link_mutex;
    std::shared_ptr<Link> m_link;
    mutable std::mutex m_caps_mutex;
    std::condition_variable m_caps_cv;
    bool m_probing = false;
    std::optional<std::vector<std::string>> m_caps;
};

}  // namespace notify
