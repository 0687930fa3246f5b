// The commands the shell answers itself. All run inline on the main thread.
#include "app/commands_core.h"

#include "app/dispatcher.h"
#include "app/state.h"
#include "mention/registry.h"
#include "notify/notify.h"

namespace app {

namespace {

notify::Prefs current_prefs() {
    auto notifier = states().notifier;
    return notifier ? notify::notifier_prefs(*notifier) : notify::Prefs{};
}

core::Expected<core::OrderedJson> agent_notify_prefs(const Args&) {
    return notify::prefs_to_ordered_json(current_prefs());
}

core::Expected<core::OrderedJson> agent_set_notify_prefs(const Args& args) {
    auto prefs = TRY(args.value<notify::Prefs>("prefs", notify::read_prefs));
    if (auto notifier = states().notifier) {
        // A failed write is ignored inside: the new preferences hold until exit.
        notify::notifier_set_prefs(*notifier, prefs);
        return notify::prefs_to_ordered_json(notify::notifier_prefs(*notifier));
    }
    return notify::prefs_to_ordered_json(prefs);
}

core::Expected<core::OrderedJson> agent_unwatch_reply(const Args& args) {
    auto chat = TRY(args.string("chat"));
    if (auto watchers = states().watchers) {
        if (auto watcher = notify::watchers_remove(*watchers, chat)) watcher->stop();
    }
    return core::OrderedJson(nullptr);
}

core::Expected<core::OrderedJson> ws_index_close(const Args& args) {
    auto root = TRY(args.string("root"));
    if (auto mentions = states().mentions) mention::ws_index_close(*mentions, root);
    return core::OrderedJson(nullptr);
}

}  // namespace

void register_core_commands() {
    add_command({"agent_notify_prefs", RunMode::Inline, agent_notify_prefs});
    add_command({"agent_set_notify_prefs", RunMode::Inline, agent_set_notify_prefs});
    add_command({"agent_unwatch_reply", RunMode::Inline, agent_unwatch_reply});
    add_command({"ws_index_close", RunMode::Inline, ws_index_close});
}

}  // namespace app
