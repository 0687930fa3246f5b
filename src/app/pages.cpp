/*
 * Resolves request paths of the local page scheme to embedded pages and serves them with a media
 * type. find_page does the shared work, decoding the path and trying candidate keys before falling
 * back to the index, so the key query and the shell lookup agree on which page answers. The lookup
 * also writes the app address into the error page.
 */
#include "app/pages.h"

#include <glib.h>

#include "app/addresses.h"
#include "app/config.h"
#include "core/text.h"

namespace app {

namespace {

// error.html holds this marker where the app address goes: the pages are one
// file for every build, while the address is the build's.
constexpr std::string_view APP_URL_MARKER = "%QUELT_APP_URL%";

// Decodes %XX only where two hex digits follow: "a%20b%zz" gives "a b%zz". Decoded bytes that are
// not valid UTF-8 are replaced by lossy_utf8.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) && g_ascii_isxdigit(text[i + 2])) {
            out += static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 + g_ascii_xdigit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return core::lossy_utf8(out);
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct Found {
    std::string key;
    std::string bytes;
};

std::optional<Found> find_page(std::string_view request_path, const PageStore& store) {
    std::string_view path = request_path;
    // Only one trailing "/" goes: "/docs/" and "/docs" try the same keys, while "//" ends up empty
    // and names index.html.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string name = percent_decode(path);
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name.empty()) name = "index.html";
    // Example: "/docs/" tries "/docs", "/docs.html", "/docs/index.html", then "/index.html"; the
    // key that answered is kept, so the media type and the error-page check follow it.
    for (std::string key : {"/" + name, "/" + name + ".html", "/" + name + "/index.html", std::string("/index.html")}) {
        if (auto bytes = store(key)) return Found{std::move(key), std::move(*bytes)};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> local_page_key(std::string_view request_path, const PageStore& store) {
    auto found = find_page(request_path, store);
    if (!found) return std::nullopt;
    return std::move(found->key);
}

// Matched by suffix in this order; any other ending, such as ".js", is served as plain text.
std::string local_page_mime(std::string_view key) {
    if (ends_with(key, ".html")) return "text/html";
    if (ends_with(key, ".svg")) return "image/svg+xml";
    if (ends_with(key, ".ico")) return "image/vnd.microsoft.icon";
    if (ends_with(key, ".woff2")) return "font/woff2";
    if (ends_with(key, ".png")) return "image/png";
    return "text/plain";
}

std::optional<shell::SchemeResource> local_page_lookup(const std::string& path, const PageStore& store,
                                                       const std::string& app_url) {
    // The shell hands the path over without its leading "/"; the rules
    // count from the full request path.
    auto found = find_page("/" + path, store);
    if (!found) return std::nullopt;
    std::string& bytes = found->bytes;
    if (found->key == "/error.html") {
        // The search resumes after the inserted address, so an address that itself holds the
        // marker is not replaced again.
        for (size_t at = bytes.find(APP_URL_MARKER); at != std::string::npos;
             at = bytes.find(APP_URL_MARKER, at + app_url.size()))
            bytes.replace(at, APP_URL_MARKER.size(), app_url);
    }
    return shell::SchemeResource{std::move(bytes), local_page_mime(found->key)};
}

std::optional<shell::SchemeResource> local_page_lookup(const std::string& path) {
    // Read once, on the first lookup.
    static const std::string app_url = config_app_url();
    return local_page_lookup(
        path, [](const std::string& key) { return embedded_page(key); }, app_url);
}

}  // namespace app
