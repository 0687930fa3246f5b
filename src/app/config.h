#pragma once
// The program's identity, package information and application context: the
// fixed description the shell is started with (identity, window icon, the
// embedded local pages and the access grant).
//
// THREAD-SAFETY: constants and immutable values; any thread.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/grant.h"
#include "core/expected.h"
#include "core/version.h"

namespace app {

inline constexpr std::string_view PRODUCT_NAME = "Quelt Agent";
inline constexpr std::string_view PROGRAM_NAME = "quelt-agent";
inline constexpr std::string_view VERSION = QUELT_VERSION;
inline constexpr std::string_view APP_ID = QUELT_APP_ID;
inline constexpr std::string_view USER_AGENT = "quelt-agent/" QUELT_VERSION;

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre;    // empty: no pre-release part
    std::string build;  // empty: no build part
};

struct PackageInfo {
    std::string name;  // the product name
    SemVer version;
    std::vector<std::string> authors;
    std::string description;
    std::string package_name;
};

PackageInfo package_info();

// The embedded local pages, stored compressed in the program. `path` is the
// store key with its leading "/" ("/index.html", "/fonts/Shabnam.woff2");
// compared exactly. Answers the decompressed bytes, or nothing.
std::optional<std::string> embedded_page(std::string_view path);
// Every key of the store, sorted.
std::vector<std::string> embedded_page_paths();
// A bundle icon by file name ("32x32.png", "128x128@2x.png"), or nothing.
std::optional<std::string> bundle_icon(std::string_view name);

// The bundle icons the windows carry: the hicolor theme's sizes, 16 to 256
// pixels.
inline constexpr std::array<std::string_view, 8> WINDOW_ICONS = {
    "16x16.png", "22x22.png", "24x24.png", "32x32.png", "48x48.png", "64x64.png", "128x128.png", "128x128@2x.png"};

struct AppContext {
    PackageInfo package;
    std::vector<std::string> window_icons;  // PNG, the bundle icons of WINDOW_ICONS
    std::vector<Permission> permissions;
    Grant grant;
};

// Builds the context. Fails only when the embedded data is damaged.
core::Expected<AppContext> build_context();

}  // namespace app
