/*
 * Checks the package's compiled-in facts: its name and version, the pages and icons embedded in
 * the binary, the build context handed to the shell, the compiled-in addresses and HTTP client
 * recipes, origin parsing, and the rule that picks the settings folder. Each test calls free
 * functions of the app layer and compares their results to fixed values, so no state or call order
 * links the tests. The PNG helper reads an icon's dimensions straight from its header bytes, so
 * the icon tests can check sizes without decoding images.
 */
#include "app/config.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/addresses.h"
#include "app/origins.h"
#include "app/setup.h"
#include "support/temp_dir.h"

namespace {

// The version 0.6.3 checked here must agree with the user-agent string expected in ClientRecipes,
// so a version bump means updating both tests.
TEST(PackageInfo, IdentityAndVersion) {
    auto info = app::package_info();
    EXPECT_EQ(info.name, "Quelt Agent");
    EXPECT_EQ(info.version.major, 0u);
    EXPECT_EQ(info.version.minor, 6u);
    EXPECT_EQ(info.version.patch, 3u);
    EXPECT_TRUE(info.version.pre.empty());
    EXPECT_TRUE(info.version.build.empty());
    EXPECT_EQ(info.authors, std::vector<std::string>{"Quelt Team"});
    EXPECT_EQ(info.description, "Quelt Agent");
    EXPECT_EQ(info.package_name, "quelt-agent");
    // The user agent is the package name, a slash and VERSION.
    EXPECT_EQ(app::USER_AGENT, "quelt-agent/" + std::string(app::VERSION));
}

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
    // A PNG needs at least 24 bytes here: the 8-byte signature, a 4-byte chunk length and a 4-byte
    // chunk type, then width and height as two 4-byte fields.
    EXPECT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Reads four bytes as an unsigned big-endian integer. Each char is cast through uint8_t first,
    // so a byte above 0x7F is not sign-extended into the high bits before the shift.
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    // Width sits at offset 16 and height at 20, the first two fields of the IHDR chunk that must
    // directly follow the signature.
    return {be32(16), be32(20)};
}

TEST(EmbeddedPages, EveryPageFileIsStoredAsItStands) {
    namespace fs = std::filesystem;
    // The embedded copies are compared against the files found under the pages folder of the
    // source tree when the test runs, so editing a page without rebuilding fails here.
    const fs::path pages = fs::path(QUELT_SOURCE_DIR) / "pages";
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(pages)) {
        // Hidden files, meaning names that begin with a dot, are skipped, so they are neither
        // counted nor expected to be embedded.
        if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
        ++files;
        // The lookup key is the path below pages with a leading slash, e.g. pages/logo.svg gives
        // /logo.svg.
        auto key = "/" + fs::relative(entry.path(), pages).string();
        SCOPED_TRACE(key);
        auto stored = app::embedded_page(key);
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, testing_support::read_file(entry.path()));
    }
    // Guards against an empty pages folder, which would let the loop pass without checking
    // anything.
    EXPECT_GE(files, 1u);
    // Besides them, the three font files of the set-up (HoldExactlyTheSevenFiles checks them).
    EXPECT_EQ(app::embedded_page_paths().size(), files + 3);
}

TEST(EmbeddedPages, KeysAreComparedExactly) {
    ASSERT_TRUE(app::embedded_page("/logo.svg"));
    // Each key is a near miss of a real one: no leading slash, other case, a trailing or doubled
    // slash, a folder with or without its slash, the root and the empty string. None may resolve,
    // so lookup does no normalising and matches no folders.
    for (const char* key : {"logo.svg", "/LOGO.svg", "/logo.svg/", "//logo.svg", "/fonts", "/fonts/", "/", ""})
        EXPECT_FALSE(app::embedded_page(key)) << key;
}

TEST(EmbeddedPages, LogoIsTheBrandSquare) {
    auto logo = app::embedded_page("/logo.svg");
    ASSERT_TRUE(logo);
    EXPECT_NE(logo->find(R"(viewBox="0 0 339 339")"), std::string::npos);
    EXPECT_NE(logo->find("<title>Quelt logo box</title>"), std::string::npos);
    EXPECT_NE(logo->find(R"(rx="17" fill="#FF5C00")"), std::string::npos);
    size_t paths = 0;
    // Counts the starts of "<path" by searching again from one past each hit; the logo must hold
    // exactly four of them.
    for (size_t at = logo->find("<path"); at != std::string::npos; at = logo->find("<path", at + 1)) ++paths;
    EXPECT_EQ(paths, 4u);
}

TEST(BundleIcons, RenderedAtTheirSizes) {
    // The @2x variant of 128 is rendered at 256 pixels, and icon.png at 512.
    const std::pair<const char*, uint32_t> icons[] = {{"16x16.png", 16},    {"22x22.png", 22},       {"24x24.png", 24},
                                                      {"32x32.png", 32},    {"48x48.png", 48},       {"64x64.png", 64},
                                                      {"128x128.png", 128}, {"128x128@2x.png", 256}, {"icon.png", 512}};
    for (auto [name, px] : icons) {
        SCOPED_TRACE(name);
        auto png = app::bundle_icon(name);
        ASSERT_TRUE(png);
        EXPECT_EQ(png_size(*png), std::make_pair(px, px));
    }
    // A name that climbs out of the icon folder must not resolve, even when it leads to a file
    // that is embedded as a page.
    EXPECT_FALSE(app::bundle_icon("../pages/logo.svg"));
}

TEST(BuildContext, HoldsIconPermissionsAndGrant) {
    auto context = app::build_context();
    ASSERT_TRUE(context.has_value()) << context.error();
    std::vector<uint32_t> sizes;
    for (const auto& png : context->window_icons) {
        auto [width, height] = png_size(png);
        EXPECT_EQ(width, height);
        sizes.push_back(width);
    }
    // The window icons are the eight bundle sizes from 16 to 256, in ascending order; the
    // 512-pixel icon.png is not among them.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{16, 22, 24, 32, 48, 64, 128, 256}));
    // The 48 permissions match the catalogue size checked in grant_test, and the grant's 26
    // commands are the page commands together with listen and unlisten.
    EXPECT_EQ(context->permissions.size(), 48u);
    EXPECT_EQ(context->grant.commands.size(), 26u);
    EXPECT_EQ(context->grant.remote, app::app_origin());
}

TEST(Addresses, CompiledInOrigins) {
    // The app URL is the compiled-in origin with a trailing slash added.
    EXPECT_EQ(app::config_app_url(), std::string(app::compiled_app_origin()) + "/");
    auto api = app::config_api_base();
    ASSERT_FALSE(api.empty());
    // The API base keeps no trailing slash, so appending a path such as /bridge/poll gives no
    // doubled slash. The search for "//" starts just past the scheme's "://", so that one is not
    // counted.
    EXPECT_NE(api.back(), '/');
    EXPECT_EQ((api + "/bridge/poll").find("//", api.find("://") + 3), std::string::npos);
    // Asset URLs use the custom scheme with host localhost and keep any fragment as given.
    EXPECT_EQ(app::config_asset_url("error.html#server"), "quelt://localhost/error.html#server");
    EXPECT_EQ(app::config_asset_url("index.html"), "quelt://localhost/index.html");
}

TEST(Addresses, ClientRecipes) {
    struct Case {
        const char* name;
        std::shared_ptr<core::http::Client> client;
        std::chrono::milliseconds timeout;
        bool user_agent;
    } cases[] = {
        {"bridge", app::make_bridge_http_client(), std::chrono::seconds(40), true},
        {"import", app::make_import_http_client(), std::chrono::seconds(120), true},
        {"reply watch", app::make_reply_watch_http_client(), std::chrono::seconds(12), true},
        {"connect probe", app::make_connect_probe_http_client(), std::chrono::seconds(8), false},
        {"watchdog probe", app::make_watchdog_probe_http_client(), std::chrono::seconds(6), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& o = c.client->options();
        EXPECT_EQ(o.timeout, c.timeout);
        // Every recipe sets only the whole-request timeout and leaves the separate connect timeout
        // unset.
        EXPECT_FALSE(o.connect_timeout);
        // The two probe clients send no user agent. The expected string has to follow the version
        // checked in IdentityAndVersion.
        if (c.user_agent)
            EXPECT_EQ(o.user_agent, std::optional<std::string>("quelt-agent/0.6.3"));
        else
            EXPECT_FALSE(o.user_agent);
    }
    auto get = app::config_get_request("https://app.quelt.example/");
    EXPECT_EQ(get.method, "GET");
    // A plain GET carries no headers and no body.
    EXPECT_TRUE(get.headers.empty());
    EXPECT_FALSE(get.body);
}

// Scheme and host are lowercased, and a missing port becomes the scheme's default, e.g. https with
// no port gives 443. Schemes with no default port here, such as the custom scheme and about, get
// -1. IPv6 hosts lose their brackets, and text without a scheme gives no origin.
TEST(Addresses, UrlOrigin) {
    struct Case {
        const char* url;
        std::optional<app::Origin> origin;
    } cases[] = {
        {"https://App.Example/x?y#z", app::Origin{"https", "app.example", 443}},
        {"HTTPS://app.example:443", app::Origin{"https", "app.example", 443}},
        {"http://127.0.0.1:47810/", app::Origin{"http", "127.0.0.1", 47810}},
        {"http://[::1]:8080/", app::Origin{"http", "::1", 8080}},
        {"quelt://localhost/index.html", app::Origin{"quelt", "localhost", -1}},
        {"about:blank", app::Origin{"about", "", -1}},
        {"no scheme", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(app::url_origin(c.url), c.origin);
    }
}

// The folder is XDG_CONFIG_HOME when that is absolute, otherwise HOME/.config, with the app
// identifier appended in both cases. When neither is usable, it is the temporary folder plus the
// package name. A relative or empty XDG value counts as unset.
TEST(SettingsDir, XdgRule) {
    struct Case {
        const char* name;
        app::SettingsEnv env;
        const char* dir;
    } cases[] = {
        {"home only", {std::nullopt, "/home/u", "/tmp"}, "/home/u/.config/ir.dorvenika.agent"},
        {"absolute XDG_CONFIG_HOME", {"/x/cfg", "/home/u", "/tmp"}, "/x/cfg/ir.dorvenika.agent"},
        {"relative XDG_CONFIG_HOME is ignored", {"cfg", "/home/u", "/tmp"}, "/home/u/.config/ir.dorvenika.agent"},
        {"empty XDG_CONFIG_HOME is ignored", {"", "/home/u", "/tmp"}, "/home/u/.config/ir.dorvenika.agent"},
        {"no home, absolute XDG", {"/x/cfg", std::nullopt, "/tmp"}, "/x/cfg/ir.dorvenika.agent"},
        {"nothing: temporary folder", {std::nullopt, std::nullopt, "/var/tmp"}, "/var/tmp/quelt-agent"},
        {"relative XDG and no home", {"cfg", std::nullopt, "/tmp"}, "/tmp/quelt-agent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::settings_dir_from(c.env), c.dir);
    }
}

}  // namespace
