// The commands the shell answers itself. All run inline on the main thread;
// agent_set_notify_prefs answers once its file is written on the pool.
#include "app/commands_core.h"

#include "mention/registry.h"
#include "notify/notifier.h"
#include "notify/watch.h"

namespace app {

namespace {

using commands::Args;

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
    auto prefs = TRY(args.value<notify::Prefs>("prefs", notify::read_prefs));
    if (auto notifier = states.notifier.get()) {
        notifier->set_prefs_in_memory(prefs);
        return notify::prefs_to_ordered_json(notify::notifier_prefs(*notifier));
    }
    return notify::prefs_to_ordered_json(prefs);
}

// On the blocking pool. A failed write is ignored inside: the new
// preferences hold until exit.
core::Expected<core::OrderedJson> save_notify_prefs(const States& states, core::OrderedJson answer) {
    if (auto notifier = states.notifier.get()) notify::notifier_save_prefs(*notifier);
    return answer;
}

core::Expected<core::OrderedJson> agent_unwatch_reply(const States& states, const Args& args) {
    auto chat = TRY(args.string("chat"));
    if (auto watchers = states.watchers.get()) {
        if (auto watcher = notify::watchers_remove(*watchers, chat)) watcher->stop();
    }
    return core::OrderedJson(nullptr);
}

core::Expected<core::OrderedJson> ws_index_close(const States& states, const Args& args) {
    auto root = TRY(args.string("root"));
    if (auto mentions = states.mentions.get()) mention::ws_index_close(*mentions, root);
    return core::OrderedJson(nullptr);
}

}  // namespace

void register_core_commands(commands::Table& table, const States& states) {
    auto bind = [states](auto body) {
        return [states, body](const Args& args) { return body(states, args); };
    };
    table.add({"agent_notify_prefs", commands::RunMode::Inline, bind(agent_notify_prefs)});
    table.add({"agent_set_notify_prefs", commands::RunMode::Inline, bind(agent_set_notify_prefs),
               [states](core::OrderedJson answer) { return save_notify_prefs(states, std::move(answer)); }});
    table.add({"agent_unwatch_reply", commands::RunMode::Inline, bind(agent_unwatch_reply)});
    table.add({"ws_index_close", commands::RunMode::Inline, bind(ws_index_close)});
}

}  // namespace app
