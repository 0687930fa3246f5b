#pragma once
// The service addresses and the recipes of the program's HTTP clients. All of
// it is compiled in; nothing at run time changes an address, a time-out or
// the user agent.
//
// THREAD-SAFETY: every function may be called from any thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"

namespace app {

// The app URL: the assistant web origin followed by "/", e.g.
// "https://app.quelt.example/". Checked to parse on every call; a build with
// a broken origin stops the program with "valid app url".
std::string config_app_url();

// The local page base joined with `path` ("error.html#server"); the base
// itself when the join fails.
std::string config_asset_url(std::string_view path);

// The API origin without any trailing "/", e.g. "https://api.quelt.example";
// endpoint paths beginning with "/" are appended to it.
std::string config_api_base();

// "quelt-agent/0.6.3".
std::string_view config_user_agent();
// Sets the user agent on a client recipe.
core::http::Options config_user_agent(core::http::Options options);

// A GET of `url` with no header or body of its own.
core::http::Request config_get_request(const std::string& url);

// The five kinds of client of the program; each call makes a new one, with
// one whole-request time-out and nothing else but, for the first three, the
// user agent.
//   bridge: 40 s; one serves the poll and the result posts, and each link
//           and unlink command makes one of its own
//   import: 120 s, the export upload
//   reply watch: 12 s, polling a chat's reply
//   connect probe: 8 s, no user agent
//   watchdog probe: 6 s, no user agent
std::shared_ptr<core::http::Client> make_bridge_http_client();
std::shared_ptr<core::http::Client> make_import_http_client();
std::shared_ptr<core::http::Client> make_reply_watch_http_client();
std::shared_ptr<core::http::Client> make_connect_probe_http_client();
std::shared_ptr<core::http::Client> make_watchdog_probe_http_client();

// The origin of an absolute URL as the URL standard compares it: the scheme
// and host lower-cased, the port made explicit from the scheme's default
// (http/ws 80, https/wss 443, ftp 21; -1 for schemes without one).
struct Origin {
    std::string scheme;
    std::string host;  // may be empty
    int port = -1;
    bool operator==(const Origin&) const = default;
};
std::optional<Origin> url_origin(std::string_view url);

// The origin of the compiled-in app URL.
Origin app_origin();

}  // namespace app
