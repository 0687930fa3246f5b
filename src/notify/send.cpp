// The decision whether a notification is shown, in its fixed order.
#include <exception>
#include <future>

#include "core/runtime.h"
#include "core/threads.h"
#include "notify/display.h"
#include "notify/send.h"
#include "shell/shell.h"

namespace notify {

namespace {

constexpr const char* MAIN = "main";
constexpr const char* NOT_READY = "notifications are not ready";

Attention attention_for(NotifyKind kind) {
    return kind == NotifyKind::Failed || kind == NotifyKind::Approval ? Attention::Critical : Attention::Informational;
}

}  // namespace

bool notify_window_allows() {
    if (!shell::window_exists(MAIN)) return true;
    auto visible = shell::window_is_visible(MAIN);
    if (!visible || !*visible) return true;
    auto minimized = shell::window_is_minimized(MAIN);
    if (minimized && *minimized) return true;
    auto focused = shell::window_is_focused(MAIN);
    return !focused || !*focused;
}

Desktop real_desktop(core::Handle<DbusDisplay> display) {
    Desktop d;
    d.clock = &core::real_clock();
    d.main_exists = [] { return shell::window_exists(MAIN); };
    d.window_allows = [] { return notify_window_allows(); };
    // The shell has one attention request (the urgency hint); both levels
    // use it and a failure is ignored.
    d.request_attention = [](Attention) { (void)shell::window_request_attention(MAIN); };
    d.show = [display = std::move(display)](NotifyKind kind, const std::string& title, const std::string& body,
                                            bool sound) -> core::Expected<void> {
        auto shown_on = display.get();
        if (!shown_on) return core::fail(NOT_READY);
        return shown_on->show(kind, title, body, sound);
    };
    return d;
}

core::Expected<NotifyOutcome> notify_send_with(Notifier& notifier, NotifyRequest request, const Desktop& desktop) {
    core::Clock& clock = desktop.clock ? *desktop.clock : core::real_clock();
    const Prefs prefs = notifier.prefs();
    const bool test = request.kind == NotifyKind::Test;
    const bool approval = request.kind == NotifyKind::Approval;

    // The id stays recorded even when a later rule skips the notification.
    if (!test && request.mid && !notifier.claim_message(*request.mid)) return NotifyOutcome::Skipped;
    if (!test && !approval && !prefs.enabled) return NotifyOutcome::Skipped;
    if (!test) {
        if (!desktop.window_allows()) return NotifyOutcome::Skipped;
        if (!notifier.claim_throttle(request.kind, request.chat, clock.now())) return NotifyOutcome::Skipped;
    }
    if (desktop.main_exists()) desktop.request_attention(attention_for(request.kind));
    // A disabled approval has asked for attention but shows nothing.
    if (!test && !prefs.enabled) return NotifyOutcome::Skipped;

    Composed composed = notify_compose(request, prefs);
    auto ran = core::run_on_pool([show = desktop.show, kind = request.kind, composed, sound = prefs.sound] {
        return show(kind, composed.title, composed.body, sound);
    });
    // The blocking task itself failed: the id stays recorded.
    if (!ran) return core::fail(ran.error());
    core::Expected<void> shown = std::move(ran).value();
    if (!shown) {
        if (request.mid && !test) notifier.release_message(*request.mid);
        return core::fail(shown.error());
    }
    return NotifyOutcome::Shown;
}

core::Expected<NotifyOutcome> notify_send(const core::Handle<Notifier>& notifier_handle,
                                          const core::Handle<DbusDisplay>& display, NotifyRequest request) {
    QUELT_ASSERT_MAY_BLOCK();
    auto notifier = notifier_handle.get();
    if (!notifier) return core::fail(NOT_READY);
    return notify_send_with(*notifier, std::move(request), real_desktop(display));
}

void notify_in_background(const core::Handle<Notifier>& notifier, const core::Handle<DbusDisplay>& display,
                          NotifyRequest request) {
    auto send = [notifier, display](NotifyRequest request) {
        (void)notify_send(notifier, display, std::move(request));
    };
    auto shared = std::make_shared<NotifyRequest>(std::move(request));
    // With no thread to spare it is shown from the caller's, which is never
    // the main one: late beats lost.
    if (!core::spawn("notify", [send, shared] { send(std::move(*shared)); })) send(std::move(*shared));
}

}  // namespace notify
