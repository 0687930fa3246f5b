#include "bridge/loop.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bridge/device_link.h"
#include "bridge/device_store.h"
#include "bridge/status.h"
#include "core/runtime.h"

namespace bridge {

namespace {

using namespace std::chrono_literals;

constexpr auto kLiveMark = 1500ms;
constexpr auto kNoDeviceWait = 2s;
constexpr auto kOfflineAfter = 20s;
constexpr int kMaxBackoff = 30;

std::optional<std::string> device_secret(const Env& env) {
    auto store = env.device_store.get();
    return store ? device_token(*store) : std::nullopt;
}

void notify_link(const Env& env, notify::NotifyKind kind) { env.notify({kind, "", "", std::nullopt}); }

// The link as the loop sees it. Only the newest offline timer can still
// notify (an older one finds the epoch moved on), so a new one ends the one
// before, and the loop's end ends the last: no timer outlives the loop, nor
// the env and the clock it reads.
struct Link {
    const Env& env;
    Status& status;
    // Held by the offline timer from its check to its note, and by the loop
    // while it forgets the device: a timer that finds the device gone stays
    // silent, so "offline" never follows "unlinked". Outlives the timer.
    mutable std::mutex unlink_mutex;
    std::jthread offline_timer;
};

void offline_timer(const Link& link, uint64_t epoch, core::Clock::Time deadline, std::stop_token own) {
    // Ended by the program's exit as well as by the loop.
    std::stop_source ended;
    std::stop_callback on_own(own, [&] { ended.request_stop(); });
    std::stop_callback on_exit(link.env.stop, [&] { ended.request_stop(); });
    if (!link.env.clock->sleep_until(deadline, ended.get_token())) return;
    std::lock_guard lock(link.unlink_mutex);
    if (!link.status.connected.load() && link.status.epoch.load() == epoch && device_secret(link.env)) {
        link.status.offline_notified.store(true);
        notify_link(link.env, notify::NotifyKind::Offline);
    }
}

// Sets Status.connected and reacts to a change: the "agent://connection"
// event, the epoch, the "online" notification, the 20-second offline timer.
void set_connected(Link& link, bool connected) {
    if (link.status.exchange_connected(connected) == connected) return;
    link.env.emit("agent://connection", core::OrderedJson(connected));
    uint64_t epoch = link.status.epoch.fetch_add(1) + 1;
    if (connected) {
        if (link.status.offline_notified.exchange(false)) notify_link(link.env, notify::NotifyKind::Online);
    } else {
        // The 20 seconds count from the change, not from the thread's start.
        auto deadline = link.env.clock->now() + kOfflineAfter;
        auto timer = core::spawn_joinable("offline-timer", [&link, epoch, deadline](std::stop_token own) {
            offline_timer(link, epoch, deadline, own);
        });
        // With no thread for it, this spell offline goes without its
        // notification; the page still hears of it above.
        link.offline_timer = timer ? std::move(*timer) : std::jthread();
    }
}

}  // namespace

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

void bridge_loop(const Env& env) {
    const std::stop_token& stop = env.stop;
    // Calls run on the blocking pool, which keeps its last thread: started
    // now, the first call finds it waiting rather than waiting for it.
    (void)core::blocking_detached([] {});
    const std::shared_ptr<Status> status_state = env.status.get();
    Link link{env, *status_state, {}, {}};
    int backoff = 1;
    while (!stop.stop_requested()) {
        auto secret = device_secret(env);
        if (!secret) {
            set_connected(link, false);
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
                set_connected(link, true);
            }
        };
        auto response = env.client->send(request, stop, on_progress);
        if (stop.stop_requested()) return;

        int status = response ? static_cast<int>(response->status) : 0;
        if (status == 204) {
            set_connected(link, true);
            backoff = 1;
        } else if (status == 401) {
            {
                std::lock_guard lock(link.unlink_mutex);
                if (auto store = env.device_store.get()) device_forget(*store, env.secrets);
            }
            set_connected(link, false);
            notify_link(env, notify::NotifyKind::Unlinked);
            env.emit("agent://device", core::OrderedJson(nullptr));
        } else if (status == 200) {
            set_connected(link, true);
            backoff = 1;
            // A body cut short arrives empty, and starts no call.
            if (auto call = call_from_poll_body(response->body)) env.start_call(env, *secret, std::move(*call));
        } else {
            set_connected(link, false);
            env.clock->sleep_for(std::chrono::seconds(backoff), stop);
            backoff = std::min(2 * backoff, kMaxBackoff);
        }
    }
}

core::Expected<void> start_bridge_loop(const Env& env) {
    return core::spawn("bridge-loop", [env] { bridge_loop(env); });
}

}  // namespace bridge
