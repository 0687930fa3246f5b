#pragma once
// The decision and composition of one notification, with the desktop behind
// a small seam so that tests can drive every rule on a manual clock.
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/expected.h"
#include "notify/notify.h"

namespace notify {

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

// The real window "main" and the desktop notification service.
Desktop real_desktop();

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
