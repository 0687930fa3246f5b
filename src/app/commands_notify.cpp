// The page's notification commands, their preferences and the reply
// watchers' start and stop.
#include "app/commands_notify.h"

#include "app/addresses.h"
#include "notify/notifier.h"
#include "notify/send.h"
#include "notify/watch.h"

namespace app {

namespace {

using commands::Args;

// Runs as a task, because notify_send waits for the desktop. The kind is required, and a reader
// error becomes the invalid-args text. Missing chat and text become empty strings, and mid stays
// optional. The answer is the outcome's name as a JSON string, not a structured value.
core::Expected<core::OrderedJson> agent_notify(const States& states, const Args& args) {
    std::function<core::Expected<notify::NotifyKind>(const core::OrderedJson&)> read_kind = notify::read_kind;
    notify::NotifyRequest request;
    request.kind = TRY(args.value<notify::NotifyKind>("kind", read_kind));
    request.chat = TRY(args.opt_string("chat")).value_or("");
    request.text = TRY(args.opt_string("text")).value_or("");
    request.mid = TRY(args.opt_integer("mid"));
    auto outcome = TRY(notify::notify_send(states.notifier, states.notify_display, std::move(request)));
    return std::string(notify::outcome_name(outcome));
}

// An empty notifier handle answers default Prefs, so reading the preferences works even before a
// notifier exists.
notify::Prefs current_prefs(const States& states) {
    auto notifier = states.notifier.get();
    return notifier ? notify::notifier_prefs(*notifier) : notify::Prefs{};
}

core::Expected<core::OrderedJson> agent_notify_prefs(const States& states, const Args&) {
    return notify::prefs_to_ordered_json(current_prefs(states));
}

// The preferences change here, in the order the page sent them; the file is
// written by save_notify_prefs before the answer goes out.
core::Expected<core::OrderedJson> agent_set_notify_prefs(const States& states, const Args& args) {
    // A missing key or a value that read_prefs rejects fails the call before anything changes.
    auto prefs = TRY(args.value<notify::Prefs>("prefs", notify::read_prefs));
    if (auto notifier = states.notifier.get()) {
        notifier->set_prefs_in_memory(prefs);
        // The answer is read back from the notifier instead of echoing the input, so the page sees
        // what the notifier actually kept.
        return notify::prefs_to_ordered_json(notify::notifier_prefs(*notifier));
    }
    // Without a notifier the sent preferences are echoed unchanged: nothing is kept, and
    // save_notify_prefs has nothing to save.
    return notify::prefs_to_ordered_json(prefs);
}

// On the blocking pool. A failed write is ignored inside: the new
// preferences hold until exit.
core::Expected<core::OrderedJson> save_notify_prefs(const States& states, core::OrderedJson answer) {
    // Runs after agent_set_notify_prefs has answered, as that command's follow-up. It passes the
    // inline answer through unchanged once the file write is attempted.
    if (auto notifier = states.notifier.get()) notify::notifier_save_prefs(*notifier);
    return answer;
}

// chat, mid and token are required; a missing title becomes empty. An empty watchers handle fails
// the call. Otherwise the environment hands the watcher the API base, user agent, notifier and
// display. The call answers null as soon as watch_start returns, without waiting for a reply.
core::Expected<core::OrderedJson> agent_watch_reply(const States& states, const Args& args) {
    auto chat = TRY(args.string("chat"));
    auto mid = TRY(args.integer("mid"));
    auto token = TRY(args.string("token"));
    auto title = TRY(args.opt_string("title")).value_or("");
    auto watchers = states.watchers.get();
    if (!watchers) return core::fail("reply watchers are not ready");
    notify::WatchEnv env;
    env.api_base = config_api_base();
    env.user_agent = std::string(config_user_agent());
    env.notifier = states.notifier;
    env.display = states.notify_display;
    TRY(notify::watch_start(watchers, chat, mid, token, std::move(title), std::move(env)));
    return core::OrderedJson(nullptr);
}

// Quiet by design: no watchers, or no watcher for this chat, both still answer null. A removed
// watcher is stopped only after it has left the set.
core::Expected<core::OrderedJson> agent_unwatch_reply(const States& states, const Args& args) {
    auto chat = TRY(args.string("chat"));
    if (auto watchers = states.watchers.get()) {
        if (auto watcher = notify::watchers_remove(*watchers, chat)) watcher->stop();
    }
    return core::OrderedJson(nullptr);
}

}  // namespace

// Only agent_notify is a task. The set-prefs entry adds a follow-up that captures a copy of states
// and saves the file before the inline answer is delivered.
std::vector<commands::Command> notify_commands(const States& states) {
    using commands::RunMode;
    using commands::with_state;
    return {
        {"agent_notify", RunMode::Task, with_state(states, agent_notify)},
        {"agent_notify_prefs", RunMode::Inline, with_state(states, agent_notify_prefs)},
        {"agent_set_notify_prefs", RunMode::Inline, with_state(states, agent_set_notify_prefs),
         [states](core::OrderedJson answer) { return save_notify_prefs(states, std::move(answer)); }},
        {"agent_watch_reply", RunMode::Inline, with_state(states, agent_watch_reply)},
        {"agent_unwatch_reply", RunMode::Inline, with_state(states, agent_unwatch_reply)},
    };
}

}  // namespace app
