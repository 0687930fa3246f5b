/*
 * Builds the window family's three inline commands. agent_alive touches the watchdog when one
 * exists. agent_open_url and agent_pay each need a string "url", and agent_pay also passes the
 * configured app URL.
 */
#include "app/commands_window.h"

#include "app/addresses.h"
#include "app/navigation.h"
#include "app/watchdog.h"

namespace app {

namespace {

using commands::Args;

// An empty watchdog handle is ignored, and the heartbeat still answers null.
core::Expected<core::OrderedJson> alive(const core::Handle<Watchdog>& watchdog_handle, const Args&) {
    if (auto watchdog = watchdog_handle.get()) watchdog_touch(*watchdog);
    return core::OrderedJson(nullptr);
}

core::Expected<core::OrderedJson> open_url(const Args& args) {
    auto url = TRY(args.string("url"));
    return agent_open_url(url);
}

core::Expected<core::OrderedJson> pay(const Args& args) {
    auto url = TRY(args.string("url"));
    return agent_pay(config_app_url(), url);
}

}  // namespace

std::vector<commands::Command> window_commands(const States& states) {
    using commands::RunMode;
    return {
        {"agent_alive", RunMode::Inline, commands::with_state(states.watchdog, alive)},
        {"agent_open_url", RunMode::Inline, open_url},
        {"agent_pay", RunMode::Inline, pay},
    };
}

}  // namespace app
