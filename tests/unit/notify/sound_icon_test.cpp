// The player script and the icon file.
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/private_dir.h"
#include "notify/display.h"
#include "notify/sound_icon.h"
#include "support/temp_dir.h"

using testing_support::TempDir;

// The sound path is the freedesktop stereo folder plus the name plus .oga. The script tries
// canberra-gtk-play by event name, then paplay, then pw-play. The last two run only when the file
// is readable, and with no else branch nothing plays if none is found. Any change in spacing fails
// this byte-for-byte check.
TEST(Sound, ScriptByteForByte) {
    EXPECT_EQ(notify::sound_file_path("message-new-instant"),
              "/usr/share/sounds/freedesktop/stereo/message-new-instant.oga");
    EXPECT_EQ(notify::player_script("dialog-warning"),
              "if command -v canberra-gtk-play >/dev/null 2>&1; then canberra-gtk-play -i dialog-warning -d quelt; "
              "elif command -v paplay >/dev/null 2>&1 && [ -r /usr/share/sounds/freedesktop/stereo/dialog-warning.oga "
              "]; then paplay /usr/share/sounds/freedesktop/stereo/dialog-warning.oga; elif command -v pw-play "
              ">/dev/null 2>&1 && [ -r /usr/share/sounds/freedesktop/stereo/dialog-warning.oga ]; then pw-play "
              "/usr/share/sounds/freedesktop/stereo/dialog-warning.oga; fi");
}

// Failed, Network, Offline and Unlinked use network.error with dialog-warning. Approval takes
// im.received but still the warning sound.
TEST(Display, CategoryAndSoundByKind) {
    using K = notify::NotifyKind;
    struct Row {
        K kind;
        const char* category;
        const char* sound;
    };
    const Row rows[] = {
        {K::Done, "im.received", "message-new-instant"},  {K::Failed, "network.error", "dialog-warning"},
        {K::Network, "network.error", "dialog-warning"},  {K::Approval, "im.received", "dialog-warning"},
        {K::Offline, "network.error", "dialog-warning"},  {K::Online, "im.received", "message-new-instant"},
        {K::Unlinked, "network.error", "dialog-warning"}, {K::Test, "im.received", "message-new-instant"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(notify::kind_category(r.kind), r.category);
        EXPECT_EQ(notify::kind_sound(r.kind), r.sound);
    }
    // Each character is escaped on its own, so "&&" becomes two &amp; entities and <b> becomes
    // &lt;b&gt;.
    EXPECT_EQ(notify::escape_body_markup("a && <b> c"), "a &amp;&amp; &lt;b&gt; c");
}

// After the 8-byte PNG signature, the IHDR data holds the width at byte 16, the height at byte 20,
// both big-endian, and the color type at byte 25.
TEST(Icon, IsA128SquarePng) {
    auto png = notify::notification_icon_png();
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    // Each byte is cast to uint8_t before widening, so bytes above 0x7f are not sign-extended into
    // the upper bits.
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), 128u);
    EXPECT_EQ(be32(20), 128u);
    EXPECT_EQ(png[25], 6);  // RGBA
}

// place_icon creates the folder with its parents, writes notification-icon.png and returns its
// path. It keeps an existing file of exactly the icon's size and rewrites one of any other size.
// It returns nothing when the folder cannot be made.
TEST(Icon, PlacedInTheCacheFolder) {
    TempDir dir;
    const auto png = notify::notification_icon_png();
    const std::string png_text(png);

    // Missing folder: made with its parents, then written.
    auto path = notify::place_icon(dir / "cache/app");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir / "cache/app/notification-icon.png");
    EXPECT_EQ(testing_support::read_file(*path), png_text);

    // A file of exactly the icon's size is taken as it is.
    std::string same_size(png.size(), 'x');
    dir.write("cache/app/notification-icon.png", same_size);
    EXPECT_EQ(notify::place_icon(dir / "cache/app"), path);
    EXPECT_EQ(testing_support::read_file(*path), same_size);

    // Any other size is replaced.
    dir.write("cache/app/notification-icon.png", "short");
    EXPECT_EQ(notify::place_icon(dir / "cache/app"), path);
    EXPECT_EQ(testing_support::read_file(*path), png_text);

    // A folder that cannot be made: no icon.
    dir.write("file", "x");
    EXPECT_FALSE(notify::place_icon(dir / "file/app"));
}

// An absolute XDG_CACHE_HOME is used as is. A relative one is ignored in favour of the home
// folder's .cache. The application folder name is appended in both cases.
TEST(Icon, CacheFolderFollowsXdgRules) {
    std::optional<std::string> old;
    if (const char* v = std::getenv("XDG_CACHE_HOME")) old = v;
    ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
    EXPECT_EQ(notify::icon_cache_folder(), "/x/cache/ir.dorvenika.agent");
    ::setenv("XDG_CACHE_HOME", "relative", 1);
    EXPECT_EQ(notify::icon_cache_folder(), core::home_dir() + "/.cache/ir.dorvenika.agent");
    if (old)
        ::setenv("XDG_CACHE_HOME", old->c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
}

// With no cache folder, the icon goes into the TMPDIR fallback, created with mode 0700. A fallback
// owned by someone else, or a symbolic link in its place, gives no icon.
TEST(Icon, FallbackFolderIsPrivateAndOurs) {
    TempDir tmp;
    std::optional<std::string> old;
    if (const char* v = std::getenv("TMPDIR")) old = v;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    const std::string fallback = core::fallback_dir();

    auto path = notify::place_icon(std::nullopt);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, fallback + "/notification-icon.png");
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder of another user is refused, even with a file of the right size.
    std::filesystem::remove_all(fallback);
    tmp.write("quelt-agent/notification-icon.png", std::string(notify::notification_icon_png().size(), 'x'));
    // The file inside already has the icon's size, so the refusal comes from the owner alone.
    ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(notify::place_icon(std::nullopt));

    // A symbolic link in its place is not followed.
    std::filesystem::remove_all(fallback);
    std::string elsewhere = tmp.mkdir("elsewhere");
    std::filesystem::create_directory_symlink(elsewhere, fallback);
    EXPECT_FALSE(notify::place_icon(std::nullopt));
    // Nothing was written through the link into its target.
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/notification-icon.png"));

    if (old)
        ::setenv("TMPDIR", old->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}
