#pragma once
// Raising one notification: the decision and the composition, with the
// desktop behind a small seam so that tests can drive every rule on a manual
// clock.
//
// THREAD-SAFETY: every function here may be called from any thread; those
// that say "Blocks." wait on the session bus and must not run on the main
// thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/expected.h"
#include "core/handle.h"
#include "notify/kinds.h"
#include "notify/notifier.h"
#include "notify/prefs.h"

namespace notify {

class DbusDisplay;

// The input of one notification.
struct NotifyRequest {
    NotifyKind kind = NotifyKind::Test;
    std::string chat;  // the chat's display title; may be empty
    std::string text;  // message content; may be empty
    std::optional<int64_t> mid;
};

enum class NotifyOutcome { Shown, Skipped };

// "shown" / "skipped".
std::string_view outcome_name(NotifyOutcome outcome);

// Decides whether to show the notification, asks for the main window's
// attention, composes the texts and shows it through the desktop
// notification service in `display`. Uses the Notifier in `notifier`
// ("notifications are not ready" while it is empty, and when a notification
// is to be shown while `display` is); an error is the display's failure
// text. Blocks (call it on a task, never the main thread).
core::Expected<NotifyOutcome> notify_send(const core::Handle<Notifier>& notifier,
                                          const core::Handle<DbusDisplay>& display, NotifyRequest request);

// Runs notify_send on a detached task and drops its outcome. Returns at once,
// unless the system gives no thread: it then shows it before returning.
void notify_in_background(const core::Handle<Notifier>& notifier, const core::Handle<DbusDisplay>& display,
                          NotifyRequest request);

// False exactly when window "main" exists, is visible, not minimized and
// focused: the user is looking at the program.
bool notify_window_allows();

enum class Attention { Critical, Informational };

// What notify_send needs of the desktop.
struct Desktop {
    core::Clock* clock = nullptr;  // null: the real clock
    std::function<bool()> main_exists;
    std::function<bool()> window_allows;
    std::function<void(Attention)> request_attention;
    // Shows the composed notification. Blocks; notify_send runs it on the
    // blocking pool and waits.
    std::function<core::Expected<void>(NotifyKind, const std::string& title, const std::string& body, bool sound)> show;
};

// The real window "main" and the desktop notification service in `display`.
Desktop real_desktop(core::Handle<DbusDisplay> display);

core::Expected<NotifyOutcome> notify_send_with(Notifier& notifier, NotifyRequest request, const Desktop& desktop);

struct Composed {
    std::string title;
    std::string body;
};
Composed notify_compose(const NotifyRequest& request, const Prefs& prefs);

// At most n characters; a longer text keeps n - 1 characters, loses its
// trailing white space and ends with "…".
std::string notify_truncate(std::string_view text, size_t n);
// first, "\n", then text or the fallback when text is empty; without first
// when it is empty.
std::string notify_join(std::string_view first, std::string_view fallback, std::string_view text);
// The first line of a reply that says something: fenced code, empty lines
// and leading markdown marks skipped, links replaced by their labels.
std::string notify_first_line(std::string_view text);

}  // namespace notify
