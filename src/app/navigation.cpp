/*
 * Decides where the main and payment windows may go and what leaves the program. parse_url turns
 * any text into a lower-cased, rewritten form, and same_origin, both guards and both commands
 * start from it. Links bound outside pass through open_with_default_handler, which calls the
 * opener set by set_url_opener or else the shell's handler. The payment guard hands its window
 * changes to the main loop with shell::post instead of making them during the decision.
 */
#include "app/navigation.h"

#include <mutex>

#include <fmt/format.h>
#include <glib.h>

#include "app/addresses.h"
#include "core/text.h"
#include "shell/main_thread.h"

namespace app {

namespace {

constexpr const char* MAIN_WINDOW = "main";
constexpr const char* PAYMENT_TITLE = "پرداخت";

// Schemes whose URLs need a host: parse_url refuses one of these without a host, so "http:foo"
// names nothing.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// The only schemes handed to the desktop; open_externally and agent_open_url both refuse every
// other scheme.
bool is_external(std::string_view scheme) { return scheme == "http" || scheme == "https" || scheme == "mailto"; }

// The scheme under which the shell serves the local pages.
const std::string& local_scheme() {
    // Computed once, on first use, from the shell's own local address; the fixed fallback applies
    // only when that address does not parse.
    static const std::string scheme = [] {
        auto parsed = parse_url(shell::local_url(""));
        return parsed ? parsed->scheme : std::string("quelt");
    }();
    return scheme;
}

// Guards s_opener only; calls through the opener happen outside it.
std::mutex s_opener_mutex;
UrlOpener s_opener;

core::Expected<void> open_with_default_handler(const std::string& url) {
    // A copy is taken under the lock and called after the lock is released, so a slow handler
    // never holds the mutex and set_url_opener may replace it meanwhile.
    UrlOpener opener;
    {
        std::lock_guard lock(s_opener_mutex);
        opener = s_opener;
    }
    // An empty opener, as at start or after set_url_opener with nothing, falls back to the shell's
    // handler.
    if (opener) return opener(url);
    return shell::open_url(url);
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view input) {
    // Like a browser's URL parser: leading and trailing controls and spaces
    // are dropped, tabs and line breaks inside are removed.
    size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string text;
    for (char c : input.substr(begin, end - begin))
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    // Input of nothing but spaces and controls names nothing.
    if (text.empty()) return std::nullopt;

    // ENCODED keeps percent escapes as written instead of decoding them; SCHEME_NORMALIZE drops
    // the default port and gives http and https the path "/".
    auto flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE);
    GUri* uri = g_uri_parse(text.c_str(), flags, nullptr);
    if (!uri) {
        // The web view keeps a "%" that starts no escape ("?q=100%") as it
        // is; so does the relaxed parse, which is used only where the
        // strict one refuses.
        flags = static_cast<GUriFlags>(flags | G_URI_FLAGS_PARSE_RELAXED);
        uri = g_uri_parse(text.c_str(), flags, nullptr);
    }
    if (!uri) return std::nullopt;
    ParsedUrl parsed;
    // The guards compare the scheme directly with "https", "about" and the local scheme, so it is
    // lower-cased here.
    parsed.scheme = core::ascii_lower(g_uri_get_scheme(uri));
    const char* host = g_uri_get_host(uri);
    if (is_special(parsed.scheme) && (!host || !*host)) {
        g_uri_unref(uri);
        return std::nullopt;
    }
    std::string lower_host = host ? core::ascii_lower(host) : std::string();
    GUri* normal = g_uri_build(flags, parsed.scheme.c_str(), g_uri_get_userinfo(uri),
                               host ? lower_host.c_str() : nullptr, g_uri_get_port(uri), g_uri_get_path(uri),
                               g_uri_get_query(uri), g_uri_get_fragment(uri));
    // Some texts parse but cannot be written back (the writer refuses them
    // with a warning): no host and a path that starts with "//" after its
    // dot steps are removed ("x:.///p"), or a host and a path that does not
    // start with "/". Such a text names nothing.
    const char* path = g_uri_get_path(normal);
    // Example: host "a" with path "p" fails; no host with path "//p" fails; a null path passes.
    const bool writable = !path || (host ? (path[0] == '\0' || path[0] == '/') : (path[0] != '/' || path[1] != '/'));
    char* written = writable ? g_uri_to_string(normal) : nullptr;
    if (written) parsed.text = written;
    g_free(written);
    g_uri_unref(normal);
    g_uri_unref(uri);
    // A refused or failed write yields nothing, after both GUri objects have been released.
    if (!written) return std::nullopt;
    return parsed;
}

bool same_origin(std::string_view a, std::string_view b) {
    auto pa = parse_url(a);
    auto pb = parse_url(b);
    if (!pa || !pb) return false;
    // Origins come from the rewritten texts, so case, a written default port or surrounding spaces
    // do not make two addresses differ.
    auto oa = url_origin(pa->text);
    auto ob = url_origin(pb->text);
    return oa && ob && *oa == *ob;
}

bool main_on_navigation(const std::string& app_url, const shell::NavigationRequest& navigation) {
    const std::string& target = navigation.url;
    auto parsed = parse_url(target);
    if (!parsed) return false;
    // The first check that matches allows the navigation; anything reaching the end is refused in
    // "main", even when it then opens outside.
    if (parsed->scheme == local_scheme()) return true;
    if (parsed->scheme == "about") return true;
    if (same_origin(target, app_url)) return true;
    // Only http and https pass this way; any other scheme of an unknown frame falls through to the
    // refusal.
    if (navigation.frame == shell::NavigationRequest::Frame::Unknown &&
        (parsed->scheme == "http" || parsed->scheme == "https"))
        return true;
    // A gesture opens something outside only for http, https or mailto, which open_externally
    // checks.
    if (navigation.user_gesture) open_externally(target);
    return false;
}

void deny_new_window(const shell::NavigationRequest& navigation) {
    if (navigation.user_gesture) open_externally(navigation.url);
}

void open_externally(const std::string& target) {
    auto parsed = parse_url(target);
    // A text that does not parse and a scheme outside the three are both dropped silently; the
    // handler gets the rewritten text, not the raw one.
    if (!parsed || !is_external(parsed->scheme)) return;
    (void)open_with_default_handler(parsed->text);
}

core::Expected<core::OrderedJson> agent_open_url(const std::string& url) {
    static constexpr const char* REFUSED = "only http, https and mailto links open outside the app";
    auto parsed = parse_url(url);
    // The same filter as open_externally, but the caller is told why the link was refused.
    if (!parsed || !is_external(parsed->scheme)) return core::fail(REFUSED);
    auto opened = open_with_default_handler(parsed->text);
    if (!opened) return core::fail(fmt::format("could not open the link: {}", opened.error()));
    return core::OrderedJson(nullptr);
}

shell::WindowSpec payment_window_spec(const std::string& app_url, const std::string& url) {
    shell::WindowSpec spec;
    spec.label = PAYMENT_WINDOW;
    spec.title = PAYMENT_TITLE;
    spec.width = PAYMENT_WIDTH;
    spec.height = PAYMENT_HEIGHT;
    spec.min_width = PAYMENT_MIN_WIDTH;
    spec.min_height = PAYMENT_MIN_HEIGHT;
    spec.url = url;
    // The guard captures app_url by value, so a reused payment window keeps the address it was
    // created with.
    spec.on_navigation = [app_url](const shell::NavigationRequest& n) { return payment_on_navigation(app_url, n); };
    spec.on_new_window = [](const shell::NavigationRequest& n) { deny_new_window(n); };
    return spec;
}

core::Expected<core::OrderedJson> agent_pay(const std::string& app_url, const std::string& url) {
    auto parsed = parse_url(url);
    if (!parsed) return core::fail("invalid payment url");
    // Only https is accepted; a parsed http link is refused before any window is touched.
    if (parsed->scheme != "https") return core::fail("payment links must be https");
    // An open payment window is navigated and focused instead of a second one being created; a
    // failed navigation skips the focus.
    if (shell::window_exists(PAYMENT_WINDOW)) {
        auto navigated = shell::window_navigate(PAYMENT_WINDOW, parsed->text);
        if (!navigated) return core::fail(fmt::format("could not open the payment window: {}", navigated.error()));
        auto focused = shell::window_focus(PAYMENT_WINDOW);
        if (!focused) return core::fail(fmt::format("could not open the payment window: {}", focused.error()));
        return core::OrderedJson(nullptr);
    }
    auto created = shell::create_window(payment_window_spec(app_url, parsed->text));
    if (!created) return core::fail(fmt::format("could not open the payment window: {}", created.error()));
    return core::OrderedJson(nullptr);
}

bool payment_on_navigation(const std::string& app_url, const shell::NavigationRequest& navigation) {
    const std::string& target = navigation.url;
    // Only navigations back to the app origin are taken over; every other address loads in this
    // window.
    if (!same_origin(target, app_url)) return true;
    // Carried out after the web view's policy decision returns: the payment
    // window is not closed from inside its own signal.
    shell::post([target] {
        // Each window is checked again when the task runs, as either may have closed after the
        // decision.
        if (shell::window_exists(MAIN_WINDOW)) {
            (void)shell::window_navigate(MAIN_WINDOW, target);
            (void)shell::window_focus(MAIN_WINDOW);
        }
        if (shell::window_exists(PAYMENT_WINDOW)) (void)shell::window_close(PAYMENT_WINDOW);
    });
    // Refused here so the app page loads only in "main".
    return false;
}

void set_url_opener(UrlOpener opener) {
    std::lock_guard lock(s_opener_mutex);
    // Passing an empty opener restores the shell's handler.
    s_opener = std::move(opener);
}

}  // namespace app
