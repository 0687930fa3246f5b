#include "app/connect.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <glib.h>

#include "app/addresses.h"

namespace app {

namespace {

// `url` with its fragment set to `fragment`, or nothing when it is not a URL.
std::optional<std::string> with_fragment(const std::string& url, std::string_view fragment) {
    if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_ENCODED, nullptr)) return std::nullopt;
    std::string out = url.substr(0, url.find('#'));
    out += '#';
    out += fragment;
    return out;
}

}  // namespace

std::string_view probe_reason(ProbeOutcome outcome) {
    switch (outcome) {
        case ProbeOutcome::Ok: return "ok";
        case ProbeOutcome::Server: return "server";
        case ProbeOutcome::Offline: return "offline";
    }
    return "offline";
}

ProbeOutcome probe_url(const core::http::Client& client, const std::string& url, std::stop_token stop) {
    auto response = client.send(config_get_request(url), stop);
    if (!response) return ProbeOutcome::Offline;
    return response->status >= 500 ? ProbeOutcome::Server : ProbeOutcome::Ok;
}

void connect_run(const ConnectEnv& env, std::stop_token stop) {
    uint32_t failures = 0;
    // Empty: nothing shown yet; "loader": the connecting page shows the
    // failure; otherwise the reason error.html was last sent with.
    std::string shown;
    while (!stop.stop_requested()) {
        const ProbeOutcome outcome = env.probe();
        if (env.window.exists()) {
            if (outcome == ProbeOutcome::Ok) {
                (void)env.window.navigate(env.app_url);
                return;
            }
            const std::string_view reason = probe_reason(outcome);
            ++failures;
            if (failures == 1) {
                if (shown.empty()) {
                    if (auto current = env.window.url())
                        if (auto target = with_fragment(*current, reason)) (void)env.window.navigate(*target);
                    shown = "loader";
                }
            } else if (reason != shown) {
                (void)env.window.navigate(env.asset_url(fmt::format("error.html#{}", reason)));
                shown = std::string(reason);
            }
        }
        if (!env.clock.sleep_for(CONNECT_RETRY_PAUSE, stop)) return;
    }
}

void connect_main_window(std::stop_token stop) {
    // The probe client cannot fail to build here; a bridge client is the
    // fallback should that ever change.
    std::shared_ptr<core::http::Client> client = make_connect_probe_http_client();
    if (!client) client = make_bridge_http_client();
    const std::string app_url = config_app_url();
    ConnectEnv env{
        shell_main_window(),
        core::real_clock(),
        [client, app_url] { return probe_url(*client, app_url); },
        app_url,
        [](std::string_view path) { return config_asset_url(path); },
    };
    connect_run(env, stop);
}

}  // namespace app
