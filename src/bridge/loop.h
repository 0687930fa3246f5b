#pragma once
// The bridge loop: long-polls the API for the linked device's next tool
// call, starts one task per call, keeps Status current and tells the page
// and the user about the link.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "bridge/env.h"
#include "core/clock.h"
#include "core/http.h"
#include "core/json.h"
#include "notify/kinds.h"
#include "tools/tool_call.h"

namespace bridge {

struct Status;

// What the loop needs of the rest of the program. production_bridge_env()
// fills it from the program's Env; tests fill it by hand.
struct BridgeEnv {
    // Shared: the offline timer outlives the loop iteration that started it.
    std::shared_ptr<core::Clock> clock{std::shared_ptr<core::Clock>(), &core::real_clock()};
    std::string api_base;
    std::shared_ptr<core::http::Client> client;
    std::shared_ptr<Status> status;
    std::function<std::optional<std::string>()> device_token;
    std::function<void()> device_forget;
    std::function<void(notify::NotifyKind)> notify;
    std::function<void(const std::string& event, const core::OrderedJson& payload)> emit;
    // Runs one received call; must return at once (it starts a task).
    std::function<void(std::string secret, tools::ToolCall call)> start_call;
    // Ends the offline timers early (the loop takes its own token).
    std::stop_token stop;
};

BridgeEnv production_bridge_env(const Env& shared);

// Never returns in production; tests end it through `stop`.
void bridge_loop(const BridgeEnv& env, std::stop_token stop = {});
// Starts bridge_loop on a task of its own with the production env.
void start_bridge_loop(const Env& shared);

// Sets Status.connected and reacts to a change: the "agent://connection"
// event, the epoch, the "online" notification, the 20-second offline timer.
void bridge_set_connected(const BridgeEnv& env, bool connected);

// The poll's answer body to a ToolCall, when it carries a valid one.
std::optional<tools::ToolCall> call_from_poll_body(const std::string& body);

}  // namespace bridge
