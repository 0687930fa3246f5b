// Serving the local pages: the lookup rules over a small store, and the
// embedded store itself (seven files, fonts and icon in their formats).
#include <map>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/pages.h"

namespace {

// A small store for the lookup rules. Only the error page holds the "%QUELT_APP_URL%" placeholder
// that a lookup fills in.
const std::map<std::string, std::string> STORE = {
    {"/index.html", "connecting"}, {"/error.html", "<script>var APP_URL = \"%QUELT_APP_URL%\";</script>"},
    {"/logo.svg", "<svg/>"},       {"/fonts/Shabnam.woff2", "wOF2"},
    {"/help/index.html", "help"},
};

// Store reader handed to the lookup functions. It returns the exact key's bytes, or nothing when
// that key is absent.
std::optional<std::string> from_store(const std::string& key) {
    auto it = STORE.find(key);
    if (it == STORE.end()) return std::nullopt;
    return it->second;
}

TEST(LocalPages, EveryPathFindsAPage) {
    struct Case {
        const char* path;  // as the shell hands it over, without the leading "/"
        const char* key;
    };
    // The lookup rules as expected keys. "error" gains ".html". "error/" and "error.html/" lose
    // one trailing slash, but "error.html//" then still ends in a slash and matches nothing.
    // "%65rror.html" is percent-decoded to "error.html". "..%2Ferror.html", "%FF", "fonts",
    // "about" and anything else unmatched fall back to "/index.html".
    const Case cases[] = {
        {"", "/index.html"},
        {"index.html", "/index.html"},
        {"error", "/error.html"},
        {"error/", "/error.html"},
        {"error.html", "/error.html"},
        {"%65rror.html", "/error.html"},
        {"logo.svg", "/logo.svg"},
        {"fonts/Shabnam.woff2", "/fonts/Shabnam.woff2"},
        {"fonts/", "/index.html"},
        {"fonts", "/index.html"},
        {"help", "/help/index.html"},
        {"about", "/index.html"},
        {"Error.html", "/index.html"},  // keys are compared exactly
        {"error.html/", "/error.html"},
        {"error.html//", "/index.html"},
        {"/error.html", "/index.html"},  // "//error.html" is no key
        {"..%2Ferror.html", "/index.html"},
        {"%FF", "/index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The key function takes the path with its leading slash, while the lookup takes it bare.
        // The lookup must serve a page for every case, and never leave the placeholder in the
        // bytes.
        EXPECT_EQ(app::local_page_key("/" + std::string(c.path), from_store), c.key);
        auto served = app::local_page_lookup(c.path, from_store, "https://app.quelt.example/");
        ASSERT_TRUE(served);
        EXPECT_EQ(served->bytes.find("%QUELT_APP_URL%"), std::string::npos);
    }
}

TEST(LocalPages, ErrorPageGetsTheAppAddressAndTypesAreRight) {
    // The app address given to the lookup goes into the error page as it is, in place of the
    // placeholder.
    auto error = app::local_page_lookup("error.html", from_store, "http://127.0.0.1:47810/");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->bytes, "<script>var APP_URL = \"http://127.0.0.1:47810/\";</script>");
    EXPECT_EQ(error->mime, "text/html");
    EXPECT_EQ(app::local_page_mime("/logo.svg"), "image/svg+xml");
    EXPECT_EQ(app::local_page_mime("/favicon.ico"), "image/vnd.microsoft.icon");
    EXPECT_EQ(app::local_page_mime("/fonts/Shabnam-Bold.woff2"), "font/woff2");
    EXPECT_EQ(app::local_page_mime("/fonts/LICENSE-Shabnam"), "text/plain");
}

// Reads two bytes at `at` as a little-endian number, the byte order ICO headers use. le32 joins
// two such halves.
uint16_t le16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t le32(const std::string& b, size_t at) { return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16; }
// Reads four bytes at `at` as a big-endian number, the byte order PNG headers use.
uint32_t be32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

TEST(EmbeddedPages, HoldExactlyTheSevenFiles) {
    // The list is compared exactly and in order, so adding or dropping an embedded file fails
    // here.
    EXPECT_EQ(
        app::embedded_page_paths(),
        (std::vector<std::string>{"/error.html", "/favicon.ico", "/fonts/LICENSE-Shabnam", "/fonts/Shabnam-Bold.woff2",
                                  "/fonts/Shabnam.woff2", "/index.html", "/logo.svg"}));
    for (const char* font : {"/fonts/Shabnam.woff2", "/fonts/Shabnam-Bold.woff2"}) {
        auto bytes = app::embedded_page(font);
        ASSERT_TRUE(bytes) << font;
        EXPECT_EQ(bytes->substr(0, 4), "wOF2") << font;
    }
    auto licence = app::embedded_page("/fonts/LICENSE-Shabnam");
    ASSERT_TRUE(licence);
    EXPECT_NE(licence->find("SIL Open Font License"), std::string::npos);
    auto logo = app::embedded_page("/logo.svg");
    ASSERT_TRUE(logo);
    EXPECT_NE(logo->find("Quelt logo box"), std::string::npos);
    // Unknown paths of the real store answer the connecting page.
    auto about = app::local_page_lookup("about");
    ASSERT_TRUE(about);
    EXPECT_EQ(about->bytes, *app::embedded_page("/index.html"));
}

TEST(EmbeddedPages, IconHoldsSixSquarePngSizes) {
    auto ico = app::embedded_page("/favicon.ico");
    ASSERT_TRUE(ico);
    // An ICO starts with a 6-byte header (reserved, type, count), followed by one 16-byte
    // directory entry per image. Six images need at least 102 bytes before any entry is read.
    ASSERT_GE(ico->size(), 6u + 6 * 16);
    EXPECT_EQ(le16(*ico, 0), 0);
    EXPECT_EQ(le16(*ico, 2), 1);  // icon
    ASSERT_EQ(le16(*ico, 4), 6);
    std::vector<uint32_t> sizes;
    for (int i = 0; i < 6; ++i) {
        const size_t entry = 6 + 16 * i;
        // In each directory entry the image's byte length sits at offset 8 and its position in the
        // file at offset 12.
        const uint32_t length = le32(*ico, entry + 8), offset = le32(*ico, entry + 12);
        // The sum is widened to size_t before the comparison, so large values cannot wrap past the
        // check.
        ASSERT_LE(static_cast<size_t>(offset) + length, ico->size());
        EXPECT_EQ(le16(*ico, entry + 6), 32);  // bits per pixel
        const std::string png = ico->substr(offset, length);
        // Bytes 1 to 3 of a PNG signature spell "PNG".
        ASSERT_EQ(png.substr(1, 3), "PNG");
        // The IHDR chunk sits at fixed offsets: width at 16, height at 20, and colour type at 25,
        // where 6 means RGBA.
        const uint32_t w = be32(png, 16), h = be32(png, 20);
        EXPECT_EQ(w, h);
        EXPECT_EQ(static_cast<unsigned char>(png[25]), 6);  // RGBA
        sizes.push_back(w);
    }
    // The sizes must also appear in this order in the directory.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{16, 24, 32, 48, 64, 256}));
}

}  // namespace
