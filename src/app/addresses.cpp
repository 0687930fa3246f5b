/*
 * Reduces URLs to comparable origins and builds the compiled-in service addresses and HTTP
 * clients. url_origin first trims the text with origin_part, then parses it with GLib's GUri and
 * lower-cases the scheme and host, filling in a default port. config_app_url and app_origin check
 * the compiled app origin through it and stop the process via fatal if it fails. Every
 * make_*_http_client goes through make_client; they differ only in time-out and user agent.
 */
#include "app/addresses.h"

#include <cstdio>
#include <cstdlib>

#include <glib.h>

#include "app/config.h"
#include "app/origins.h"
#include "core/text.h"
#include "shell/shell.h"

namespace app {

namespace {

// Ends the process when a compiled-in address is unusable, so no caller goes on with it.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The value -1 marks a scheme with no known default; origin_part also uses this test to find
// schemes whose authority ends at "\".
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

// The user agent is set on the options before the client is built from them.
std::shared_ptr<core::http::Client> make_client(std::chrono::milliseconds timeout, bool user_agent) {
    core::http::Options options;
    options.timeout = timeout;
    if (user_agent) options = config_user_agent(std::move(options));
    return std::make_shared<core::http::Client>(std::move(options));
}

// The scheme and authority of `url`, which alone decide its origin. The web
// view accepts paths, queries and fragments that a strict parser refuses
// ("100%", "%00", "%E9"), so they are cut off before anything is parsed.
std::string origin_part(std::string_view url) {
    size_t colon = url.find(':');
    // With no colon, the text is handed whole to the parser, which decides.
    if (colon == std::string_view::npos) return std::string(url);
    // A scheme without "//" keeps its path and loses only its query and fragment, e.g.
    // "mailto:a@b?x" gives "mailto:a@b".
    if (url.substr(colon + 1, 2) != "//") return std::string(url.substr(0, url.find_first_of("?#")));
    // A special scheme's authority also ends at "\", as the web view reads it.
    std::string scheme = core::ascii_lower(url.substr(0, colon));
    const char* ends = default_port(scheme) >= 0 ? "/?#\\" : "/?#";
    size_t end = url.find_first_of(ends, colon + 3);
    return std::string(url.substr(0, end)) + "/";
}

}  // namespace

std::optional<Origin> url_origin(std::string_view url) {
    std::string text = origin_part(url);
    g_autoptr(GUri) uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return std::nullopt;
    Origin origin;
    origin.scheme = core::ascii_lower(g_uri_get_scheme(uri));
    if (const char* host = g_uri_get_host(uri)) origin.host = core::ascii_lower(host);
    origin.port = g_uri_get_port(uri);
    if (origin.port < 0) origin.port = default_port(origin.scheme);
    return origin;
}

std::string config_app_url() {
    std::string url = std::string(compiled_app_origin());
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += '/';
    auto origin = url_origin(url);
    // A URL that parses but has no host is refused too.
    if (!origin || origin->host.empty()) fatal("valid app url");
    return url;
}

Origin app_origin() {
    auto origin = url_origin(config_app_url());
    if (!origin) fatal("valid app url");
    return *origin;
}

std::string config_asset_url(std::string_view path) {
    const std::string base = shell::local_url("");
    if (!g_uri_is_valid(base.c_str(), G_URI_FLAGS_NONE, nullptr)) fatal("valid asset base url");
    std::string rel(path);
    g_autofree char* joined = g_uri_resolve_relative(base.c_str(), rel.c_str(), G_URI_FLAGS_NONE, nullptr);
    // If the join fails, the checked base is returned instead.
    if (!joined) return base;
    return std::string(joined);
}

std::string config_api_base() {
    std::string base(compiled_api_origin());
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string_view config_user_agent() { return USER_AGENT; }

core::http::Options config_user_agent(core::http::Options options) {
    options.user_agent = std::string(USER_AGENT);
    return options;
}

core::http::Request config_get_request(const std::string& url) {
    core::http::Request request;
    request.method = "GET";
    request.url = url;
    return request;
}

// Bridge uses 40 s and import 120 s, both with the user agent.
std::shared_ptr<core::http::Client> make_bridge_http_client() { return make_client(std::chrono::seconds(40), true); }
std::shared_ptr<core::http::Client> make_import_http_client() { return make_client(std::chrono::seconds(120), true); }
std::shared_ptr<core::http::Client> make_reply_watch_http_client() {
    return make_client(std::chrono::seconds(12), true);
}
// Both probes get short time-outs and no user agent.
std::shared_ptr<core::http::Client> make_connect_probe_http_client() {
    return make_client(std::chrono::seconds(8), false);
}
std::shared_ptr<core::http::Client> make_watchdog_probe_http_client() {
    return make_client(std::chrono::seconds(6), false);
}

}  // namespace app
