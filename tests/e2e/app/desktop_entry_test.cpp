// The installed desktop entry and the running window belong together: a
// dock ties a window to the entry whose StartupWMClass is the window's
// class, and draws the entry's icon from the hicolor theme, where every size
// the window carries must be.
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/e2e_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The key=value lines of the entry's [Desktop Entry] group.
std::map<std::string, std::string> desktop_entry(const std::string& path) {
    std::ifstream in(path);
    std::map<std::string, std::string> keys;
    bool group = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("[")) group = line == "[Desktop Entry]";
        const size_t eq = line.find('=');
        if (group && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// Width and height from a PNG's header; {0, 0} for anything else.
std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
    if (png.size() < 24 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n") return {0, 0};
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    return {be32(16), be32(20)};
}

TEST(DesktopEntry, InstalledEntryAndIconsMatchTheRunningWindow) {
    testing_support::E2eEnv* env = testing_support::shared_e2e_env();
    ASSERT_NE(env, nullptr);

    testing_support::TempDir prefix;
    auto installed =
        env->run({"cmake", "--install", QUELT_BINARY_DIR, "--prefix", prefix.path()}, testing_support::kWaitLimit);
    ASSERT_EQ(installed.status, 0) << installed.err;
    const std::string entry_file = prefix / "share/applications/ir.dorvenika.agent.desktop";
    // Menus may drop or misfile an entry the validator finds fault with;
    // its warnings and hints still exit 0, so any word of it counts.
    auto valid = env->run({"desktop-file-validate", entry_file}, testing_support::kWaitLimit);
    EXPECT_EQ(valid.status, 0) << valid.err;
    EXPECT_EQ(valid.out, std::vector<std::string>{}) << valid.err;
    EXPECT_EQ(valid.err, "");
    auto entry = desktop_entry(entry_file);
    EXPECT_EQ(entry["StartupWMClass"], "quelt-agent");
    EXPECT_TRUE(fs::is_regular_file(prefix / ("bin/" + entry["Exec"]))) << entry["Exec"];
    const std::string icon = entry["Icon"];
    ASSERT_FALSE(icon.empty());
    const std::string theme = prefix / "share/icons/hicolor";
    for (uint32_t px : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string file = fmt::format("{}/{}x{}/apps/{}.png", theme, px, px, icon);
        EXPECT_EQ(png_size(testing_support::read_file(file)), std::make_pair(px, px)) << file;
    }
    EXPECT_TRUE(fs::is_regular_file(theme + "/scalable/apps/" + icon + ".svg"));

    // Started under another executable name: the class is the program's own.
    testing_support::SpawnOptions options;
    options.env["SHELL"] = "/bin/sh";
    auto program = env->spawn({QUELT_BINARY_DIR "/quelt-agent-loopback"}, options);
    ASSERT_TRUE(program) << program.error();
    std::string why;
    auto found = env->find_windows({"--onlyvisible", "--limit", "1", "--name", "^Quelt Agent$"},
                                   testing_support::kWaitLimit, &why);
    ASSERT_EQ(found.size(), 1u) << why << (*program)->stderr_text();
    const std::string window = found[0];

    auto wm_class = env->run({"xprop", "-id", window, "WM_CLASS"}, testing_support::kWaitLimit);
    ASSERT_EQ(wm_class.status, 0) << wm_class.err;
    ASSERT_EQ(wm_class.out.size(), 1u);
    const std::string name = entry["StartupWMClass"];
    EXPECT_EQ(wm_class.out[0], fmt::format("WM_CLASS(STRING) = \"{}\", \"{}\"", name, name));

    // xprop heads each image of _NET_WM_ICON with "Icon (W x H):"; all of
    // them take some 360 kB.
    auto icons = env->run({"xprop", "-len", "4000000", "-id", window, "_NET_WM_ICON"}, testing_support::kWaitLimit);
    ASSERT_EQ(icons.status, 0) << icons.err;
    std::vector<std::string> sizes;
    for (const std::string& line : icons.out) {
        const size_t at = line.find("Icon (");
        if (at != std::string::npos) sizes.push_back(line.substr(at + 6, line.find(')', at) - at - 6));
    }
    EXPECT_EQ(sizes, (std::vector<std::string>{"16 x 16", "22 x 22", "24 x 24", "32 x 32", "48 x 48", "64 x 64",
                                               "128 x 128", "256 x 256"}));
    (*program)->stop();
}

}  // namespace
