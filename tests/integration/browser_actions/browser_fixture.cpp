/*
 * Builds a suite-wide browser fixture: a test browser environment, a loopback HTTP server, and one
 * launched browser session. These are created in that order and destroyed in reverse. Helpers
 * build requests and run them on that one session. check() matches outcomes against RE2 patterns
 * and decodes attached screenshots with gdk-pixbuf to verify their reported size.
 */
#include "browser_fixture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include "browser/launch.h"

namespace browser_actions_test {

// Static members are shared by every test of a suite. Each test therefore sees the page and state
// left by the one before it.
std::unique_ptr<testing_support::ScopedTestBrowser> SharedBrowser::s_browser_env;
std::unique_ptr<testing_support::HttpServer> SharedBrowser::s_server;
std::unique_ptr<browser::BrowserSession> SharedBrowser::s_session;

// The base64 text is decoded with GLib and fed to a pixbuf loader. A result is returned only when
// the write and the close both succeed and the loader yields both a pixbuf and a format. When the
// write fails, the && skips the close, so the else branch closes the loader before the unref.
std::optional<DecodedImage> decode_image(const std::string& base64) {
    gsize size = 0;
    guchar* bytes = g_base64_decode(base64.c_str(), &size);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, bytes, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr);
    g_free(bytes);
    std::optional<DecodedImage> out;
    if (ok) {
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
        if (pixbuf && format) {
            // The format name is a fresh allocation. It is copied into DecodedImage and then
            // freed.
            gchar* name = gdk_pixbuf_format_get_name(format);
            out = DecodedImage{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), name};
            g_free(name);
        }
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return out;
}

// If the launch fails, ASSERT_TRUE leaves this function with s_session still null. run() then
// reports "no browser" instead of dereferencing it.
void SharedBrowser::SetUpTestSuite() {
    s_browser_env = std::make_unique<testing_support::ScopedTestBrowser>();
    s_server = std::make_unique<testing_support::HttpServer>();
    auto launched = browser::browser_launch(std::make_shared<browser::BrowserProcesses>(), {}, core::real_clock(),
                                            testing_support::kTestBrowserLimits);
    ASSERT_TRUE(launched) << launched.error();
    s_session = std::move(*launched);
}

void SharedBrowser::TearDownTestSuite() {
    s_session.reset();
    s_server.reset();
    s_browser_env.reset();
}

// Requires the suite's session. When the launch failed, every action returns the "no browser"
// error.
core::Expected<browser::BrowserOutput> SharedBrowser::run(browser::BrowserRequest request, std::stop_token stop) {
    if (!s_session) return core::fail("no browser");
    return browser::browser_run_action(*s_session, request, stop);
}

browser::BrowserRequest SharedBrowser::open(const std::string& path) {
    browser::BrowserRequest r;
    r.action = browser::BrowserAction::Open;
    // Addresses starting with "http", "about:" or "data:" pass through unchanged. Any other path
    // is resolved on the loopback server, so "/after.html" becomes server().url("/after.html").
    r.url = path.starts_with("http") || path.starts_with("about:") || path.starts_with("data:") ? path
                                                                                                : server().url(path);
    return r;
}

browser::BrowserRequest SharedBrowser::action(browser::BrowserAction code) {
    browser::BrowserRequest r;
    r.action = code;
    return r;
}

// For example, path "/a.html" and title "A" give the server URL of /a.html followed by " (200)
// \"A\"".
std::string SharedBrowser::page_line(const std::string& path, const std::string& title, int status) {
    return server().url(path) + " (" + std::to_string(status) + ") \"" + title + "\"";
}

// In both cases the text is whole-matched as an RE2 pattern, so exact text must be passed through
// lit(). An unexpected success prints its report text, and an unexpected failure prints its error.
void check(const core::Expected<browser::BrowserOutput>& outcome, const Expect& expect) {
    if (expect.error) {
        ASSERT_FALSE(outcome) << outcome->text;
        EXPECT_TRUE(RE2::FullMatch(outcome.error(), RE2(expect.pattern)))
            << "error: " << outcome.error() << "\npattern: " << expect.pattern;
        return;
    }
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(RE2::FullMatch(outcome->text, RE2(expect.pattern)))
        << "report: " << outcome->text << "\npattern: " << expect.pattern;
    EXPECT_EQ(outcome->image.has_value(), expect.image);
    // An attached image must be JPEG both by its mime type and when decoded. The report must also
    // name the decoded size, e.g. a 1280 by 800 picture needs "Screenshot attached (1280x800 px,
    // JPEG).".
    if (outcome->image) {
        EXPECT_EQ(outcome->image->mime, "image/jpeg");
        auto decoded = decode_image(outcome->image->data);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->format, "jpeg");
        // The report names the picture's real size.
        std::string note = "Screenshot attached (" + std::to_string(decoded->width) + "x" +
                           std::to_string(decoded->height) + " px, JPEG).";
        EXPECT_NE(outcome->text.find(note), std::string::npos) << outcome->text;
    }
}

// QuoteMeta escapes regex metacharacters, so "(200)" becomes "\(200\)" and matches only itself.
std::string lit(const std::string& text) { return RE2::QuoteMeta(text); }

}  // namespace browser_actions_test
