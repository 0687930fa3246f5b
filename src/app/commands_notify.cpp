// The page's notification command and the start of a reply watcher.
#include "app/commands_notify.h"

#include "app/addresses.h"
#include "app/dispatcher.h"
#include "app/state.h"
#include "notify/notify.h"

namespace app {

namespace {

core::Expected<core::OrderedJson> agent_notify(const Args& args) {
    std::function<core::Expected<notify::NotifyKind>(const core::OrderedJson&)> read_kind = notify::read_kind;
    notify::NotifyRequest request;
    request.kind = TRY(args.value<notify::NotifyKind>("kind", read_kind));
    request.chat = TRY(args.opt_string("chat")).value_or("");
    request.text = TRY(args.opt_string("text")).value_or("");
    request.mid = TRY(args.opt_integer("mid"));
    auto outcome = TRY(notify::notify_send(std::move(request)));
    return std::string(notify::outcome_name(outcome));
}

core::Expected<core::OrderedJson> agent_watch_reply(const Args& args) {
    auto chat = TRY(args.string("chat"));
    auto mid = TRY(args.integer("mid"));
    auto token = TRY(args.string("token"));
    auto title = TRY(args.opt_string("title")).value_or("");
    auto watchers = states().watchers;
    if (!watchers) return core::fail("reply watchers are not ready");
    notify::WatchEnv env;
    env.api_base = config_api_base();
    env.user_agent = std::string(config_user_agent());
    TRY(notify::watch_start(watchers, chat, mid, token, std::move(title), std::move(env)));
    return core::OrderedJson(nullptr);
}

}  // namespace

void register_notify_commands() {
    add_command({"agent_notify", RunMode::Task, agent_notify});
    add_command({"agent_watch_reply", RunMode::Inline, agent_watch_reply});
}

}  // namespace app
