#include "bridge/loop.h"

#include <fmt/format.h>

#include "bridge/device_link.h"
#include "bridge/device_store.h"
#include "bridge/runner.h"
#include "bridge/status.h"
#include "core/runtime.h"
#include "notify/send.h"
#include "shell/shell.h"

namespace bridge {

namespace {

using namespace std::chrono_literals;

constexpr auto kLiveMark = 1500ms;
constexpr auto kNoDeviceWait = 2s;
constexpr auto kOfflineAfter = 20s;
constexpr int kMaxBackoff = 30;

void offline_timer(const BridgeEnv& env, uint64_t epoch, core::Clock::Time deadline) {
    if (!env.clock->sleep_until(deadline, env.stop)) return;
    if (!env.status->connected.load() && env.status->epoch.load() == epoch && env.device_token()) {
        env.status->offline_notified.store(true);
        env.notify(notify::NotifyKind::Offline);
    }
}

}  // namespace

void bridge_set_connected(const BridgeEnv& env, bool connected) {
    if (env.status->exchange_connected(connected) == connected) return;
    env.emit("agent://connection", core::OrderedJson(connected));
    uint64_t epoch = env.status->epoch.fetch_add(1) + 1;
    if (connected) {
        if (env.status->offline_notified.exchange(false)) env.notify(notify::NotifyKind::Online);
    } else {
        // The 20 seconds count from the change, not from the thread's start.
        auto deadline = env.clock->now() + kOfflineAfter;
        core::spawn("offline-timer", [env, epoch, deadline] { offline_timer(env, epoch, deadline); });
    }
}

std::optional<tools::ToolCall> call_from_poll_body(const std::string& body) {
    // A key given twice makes the call invalid, so parse strictly.
    auto parsed = core::parse_json_ordered(body, core::DuplicateKeys::Error);
    if (!parsed) return std::nullopt;
    core::OrderedJson call = nullptr;
    if (parsed->is_object() && parsed->contains("call")) call = std::move((*parsed)["call"]);
    auto read = tools::read_call(call);
    if (!read) return std::nullopt;
    return std::move(read).value();
}

void bridge_loop(const BridgeEnv& env, std::stop_token stop) {
    // Calls run on the blocking pool, which keeps its last thread: started
    // now, the first call finds it waiting rather than waiting for it.
    (void)core::blocking_detached([] {});
    int backoff = 1;
    while (!stop.stop_requested()) {
        auto secret = env.device_token();
        if (!secret) {
            bridge_set_connected(env, false);
            env.clock->sleep_for(kNoDeviceWait, stop);
            continue;
        }
        core::http::Request request;
        request.method = "GET";
        request.url = env.api_base + "/bridge/poll";
        request.headers = {{"Authorization", fmt::format("Bearer {}", *secret)}};

        const auto started = env.clock->now();
        bool marked_live = false;
        auto on_progress = [&] {
            if (!marked_live && env.clock->now() - started >= kLiveMark) {
                marked_live = true;
                bridge_set_connected(env, true);
            }
        };
        auto response = env.client->send(request, stop, on_progress);
        if (stop.stop_requested()) return;

        int status = response ? static_cast<int>(response->status) : 0;
        if (status == 204) {
            bridge_set_connected(env, true);
            backoff = 1;
        } else if (status == 401) {
            env.device_forget();
            bridge_set_connected(env, false);
            env.notify(notify::NotifyKind::Unlinked);
            env.emit("agent://device", core::OrderedJson(nullptr));
        } else if (status == 200) {
            bridge_set_connected(env, true);
            backoff = 1;
            // A body cut short is unreadable, however much of it arrived.
            if (!response->cut)
                if (auto call = call_from_poll_body(response->body)) env.start_call(*secret, std::move(*call));
        } else {
            bridge_set_connected(env, false);
            env.clock->sleep_for(std::chrono::seconds(backoff), stop);
            backoff = std::min(2 * backoff, kMaxBackoff);
        }
    }
}

BridgeEnv production_bridge_env(const Env& shared) {
    BridgeEnv env;
    env.api_base = shared.api_base;
    env.client = shared.client;
    env.status = shared.status.get();
    env.stop = shared.stop;
    env.device_token = [store = shared.device_store] {
        auto s = store.get();
        return s ? device_token(*s) : std::nullopt;
    };
    env.device_forget = [store = shared.device_store, keyring = shared.keyring] {
        if (auto s = store.get()) device_forget(*s, keyring_secret_store(keyring));
    };
    env.notify = [notifier = shared.notifier, display = shared.notify_display](notify::NotifyKind kind) {
        notify::notify_in_background(notifier, display, {kind, "", "", std::nullopt});
    };
    env.emit = [](const std::string& event, const core::OrderedJson& payload) { shell::emit(event, payload); };
    env.start_call = [shared](std::string secret, tools::ToolCall call) {
        start_call_task(production_runner_env(shared), std::move(secret), std::move(call));
    };
    return env;
}

void start_bridge_loop(const Env& shared) {
    core::spawn("bridge-loop", [shared] { bridge_loop(production_bridge_env(shared), shared.stop); });
}

}  // namespace bridge
