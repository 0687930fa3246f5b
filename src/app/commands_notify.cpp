// The page's notification command and the start of a reply watcher.
#include "app/commands_notify.h"

#include "app/addresses.h"
#include "notify/send.h"
#include "notify/watch.h"

namespace app {

namespace {

using commands::Args;

core::Expected<core::OrderedJson> agent_notify(const States& states, const Args& args) {
    std::function<core::Expected<notify::NotifyKind>(const core::OrderedJson&)> read_kind = notify::read_kind;
    notify::NotifyRequest request;
    request.kind = TRY(args.value<notify::NotifyKind>("kind", read_kind));
    request.chat = TRY(args.opt_string("chat")).value_or("");
    request.text = TRY(args.opt_string("text")).value_or("");
    request.mid = TRY(args.opt_integer("mid"));
    auto outcome = TRY(notify::notify_send(states.notifier, std::move(request)));
    return std::string(notify::outcome_name(outcome));
}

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
    TRY(notify::watch_start(watchers, chat, mid, token, std::move(title), std::move(env)));
    return core::OrderedJson(nullptr);
}

}  // namespace

void register_notify_commands(commands::Table& table, const States& states) {
    table.add({"agent_notify", commands::RunMode::Task,
               [states](const Args& args) { return agent_notify(states, args); }});
    table.add({"agent_watch_reply", commands::RunMode::Inline,
               [states](const Args& args) { return agent_watch_reply(states, args); }});
}

}  // namespace app
