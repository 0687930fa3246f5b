/*
 * Serves data from the program's compiled-in GResource bundle. lookup copies one file out under a
 * fixed prefix, collect walks folders recursively, and embedded_page and bundle_icon check their
 * keys before looking anything up. build_context gathers the package info, every window icon, the
 * permission catalogue, and a grant built from the app origin and the shell's local scheme.
 */
#include "app/config.h"

#include <algorithm>

#include <gio/gio.h>

#include "shell/shell.h"

// Made by glib-compile-resources from pages/ and the bundle icons.
extern "C" GResource* quelt_resources_get_resource(void);

namespace app {

namespace {

constexpr std::string_view PAGES_PREFIX = "/ir/dorvenika/agent/pages";
constexpr std::string_view ICONS_PREFIX = "/ir/dorvenika/agent/icons";

// rel starts with "/", so the key is the prefix joined to it. The bytes are copied into an owned
// string before unref, and a missing key answers nothing. A null data pointer with size 0 yields
// an empty string.
std::optional<std::string> lookup(std::string_view prefix, std::string_view rel) {
    std::string key = std::string(prefix) + std::string(rel);
    GBytes* bytes =
        g_resource_lookup_data(quelt_resources_get_resource(), key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string out(data ? data : "", size);
    g_bytes_unref(bytes);
    return out;
}

// Children ending in "/" are folders. The recursion extends folder and rel together, so "fonts/"
// continues at the pages prefix plus "/fonts/" with rel "/fonts/", giving keys such as
// "/fonts/Shabnam.woff2". A failed enumeration adds nothing.
void collect(GResource* resource, const std::string& folder, const std::string& rel, std::vector<std::string>& out) {
    char** children = g_resource_enumerate_children(resource, folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!children) return;
    for (char** c = children; *c; ++c) {
        std::string name(*c);
        if (!name.empty() && name.back() == '/')
            collect(resource, folder + name, rel + name, out);
        else
            out.push_back(rel + name);
    }
    g_strfreev(children);
}

}  // namespace

// The description reuses the product name, and the version has no pre-release or build part.
PackageInfo package_info() {
    return PackageInfo{std::string(PRODUCT_NAME),
                       SemVer{QUELT_VERSION_MAJOR, QUELT_VERSION_MINOR, QUELT_VERSION_PATCH, "", ""},
                       {"Quelt Team"},
                       std::string(PRODUCT_NAME),
                       std::string(PROGRAM_NAME)};
}

std::optional<std::string> embedded_page(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    // GResource would also answer folder paths and normalise "//"; the store
    // holds files only, compared exactly.
    if (path.back() == '/' || path.find("//") != std::string_view::npos) return std::nullopt;
    return lookup(PAGES_PREFIX, path);
}

std::vector<std::string> embedded_page_paths() {
    std::vector<std::string> paths;
    // Starting rel at "/" makes every collected key match the form embedded_page accepts. The sort
    // fixes the order whatever the enumeration gives.
    collect(quelt_resources_get_resource(), std::string(PAGES_PREFIX) + "/", "/", paths);
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::optional<std::string> bundle_icon(std::string_view name) {
    // Rejecting any "/" keeps a name inside the icons folder.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    return lookup(ICONS_PREFIX, "/" + std::string(name));
}

core::Expected<AppContext> build_context() {
    AppContext context;
    context.package = package_info();
    for (std::string_view name : WINDOW_ICONS) {
        auto icon = bundle_icon(name);
        // A single missing icon fails the whole context, because these icons are compiled in.
        if (!icon) return core::fail("the window icon is missing from the program");
        context.window_icons.push_back(std::move(*icon));
    }
    context.permissions = permission_catalogue();
    // The local scheme comes from the shell's own local URL. If that URL has no parsable origin, a
    // fixed fallback scheme is used.
    auto scheme = url_origin(shell::local_url(""));
    context.grant = build_grant(app_origin(), scheme ? scheme->scheme : std::string("quelt"));
    return context;
}

}  // namespace app
