// The origin test, the guards of "main" and "payment" as decisions, and the
// link command, with a recorder standing in for the desktop's handler.
#include <gtest/gtest.h>

#include "app/navigation.h"

namespace {

// The app address the guards treat as home: https, the app host and, by default, port 443.
constexpr const char* APP = "https://app.quelt.example/";

// Fixture installing a URL opener that records every address handed to the desktop and returns an
// error when fail is set. TearDown installs an empty opener, so the recorder, which captures this
// fixture, is not called after the fixture is gone.
class Opened : public ::testing::Test {
protected:
    void SetUp() override {
        app::set_url_opener([this](const std::string& url) -> core::Expected<void> {
            opened.push_back(url);
            // agent_open_url passes this message through after its own prefix, as OpenUrlCommand
            // expects.
            if (fail) return core::fail("no handler for this kind of link");
            return core::ok();
        });
    }
    void TearDown() override { app::set_url_opener({}); }
    std::vector<std::string> opened;
    bool fail = false;
};

TEST(SameOrigin, ComparesSchemeHostAndPort) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Default ports count as given, so http with no port equals :80 and ftp with none equals :21.
    // User info is ignored, and scheme and host compare without case. Two about:blank addresses
    // are the same origin, while an address that does not parse is not the same as the app.
    const Case cases[] = {
        {APP, "https://app.quelt.example:443/other/path?q=1#f", true},
        {APP, "https://user@app.quelt.example/", true},
        {APP, "HTTPS://APP.Quelt.example", true},
        {APP, "http://app.quelt.example/", false},
        {APP, "https://app.quelt.example:8443/", false},
        {APP, "https://sub.app.quelt.example/", false},
        {"http://127.0.0.1:47810/", "http://127.0.0.1:47810/x", true},
        {"http://127.0.0.1:47810/", "http://127.0.0.1/", false},
        {"http://h/", "http://h:80/", true},
        {"ftp://h/", "ftp://h:21/", true},
        {APP, "not a url", false},
        {"about:blank", "about:blank", true},
        // What follows the authority never decides the origin, and never
        // fails it: the web view keeps these addresses as they are.
        {APP, "https://app.quelt.example/a%E9b", true},
        {APP, "https://app.quelt.example/%00", true},
        {APP, "https://app.quelt.example/100%", true},
        {APP, "https://app.quelt.example/?q=100%", true},
        {APP, "https://app.quelt.example/#50%", true},
        {APP, "https://evil.test/100%?https://app.quelt.example/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(app::same_origin(c.a, c.b), c.same);
        // Each pair is also checked the other way round, so the comparison must be symmetric.
        EXPECT_EQ(app::same_origin(c.b, c.a), c.same);
    }
}

TEST(ParseUrl, NormalisesLikeABrowser) {
    struct Case {
        const char* in;
        const char* scheme;  // nullptr: not a URL
        const char* text;
    };
    // Parsing trims surrounding whitespace, drops tabs inside the address, lowercases scheme and
    // host, removes a default port and gives an empty path a root slash, but leaves percent
    // escapes as written, even broken ones. Text with no scheme, a scheme with an empty host, or
    // web:.///path gives no result.
    const Case cases[] = {
        {"HTTPS://Example.COM", "https", "https://example.com/"},
        {"  https://example.com:443/a?b#c \n", "https", "https://example.com/a?b#c"},
        {"https://exa\tmple.com/", "https", "https://example.com/"},
        {"mailto:someone@example.com", "mailto", "mailto:someone@example.com"},
        {"https://example.com/%E2%9C%93?q=%20", "https", "https://example.com/%E2%9C%93?q=%20"},
        {"https://example.com/?q=100%", "https", "https://example.com/?q=100%"},
        {"https://example.com/a%E9b%00#50%", "https", "https://example.com/a%E9b%00#50%"},
        {"about:blank", "about", "about:blank"},
        {"example.com", nullptr, ""},
        {"/relative", nullptr, ""},
        {"https://", nullptr, ""},
        {"web:.///path", nullptr, ""},
        {"", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto parsed = app::parse_url(c.in);
        if (!c.scheme) {
            EXPECT_FALSE(parsed);
            continue;
        }
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->scheme, c.scheme);
        EXPECT_EQ(parsed->text, c.text);
    }
}

using Frame = shell::NavigationRequest::Frame;

// Builds a navigation request from the address, the frame kind and whether a user gesture caused
// it.
shell::NavigationRequest nav(const char* url, Frame frame, bool gesture) { return {url, frame, gesture}; }

TEST_F(Opened, MainWindowStaysOnTheAppAndItsOwnPages) {
    struct Case {
        const char* target;
        Frame frame;
        bool gesture;
        bool allowed;
        const char* opened;  // handed to the desktop, or nullptr
    };
    // Same-origin addresses, the local pages and about:blank load in main, and nothing opens
    // outside. With the frame unknown, http and https addresses load, while mailto is refused and
    // opened outside only with a gesture. ftp, file and javascript addresses are refused and never
    // opened.
    const Case cases[] = {
        {"https://app.quelt.example:443/settings", Frame::Top, false, true, nullptr},
        {"https://app.quelt.example/chat?id=3#m", Frame::Unknown, false, true, nullptr},
        {"quelt://localhost/error.html#offline", Frame::Unknown, false, true, nullptr},
        {"https://app.quelt.example/?q=100%", Frame::Top, false, true, nullptr},
        {"https://app.quelt.example/a%E9b#50%", Frame::Unknown, false, true, nullptr},
        {"about:blank", Frame::Unknown, false, true, nullptr},
        // The top frame leaving the app: refused, and opened outside only
        // when the user asked for it.
        {"http://app.quelt.example/", Frame::Top, true, false, "http://app.quelt.example/"},
        {"https://elsewhere.example/page", Frame::Top, true, false, "https://elsewhere.example/page"},
        {"https://elsewhere.example/page", Frame::Top, false, false, nullptr},
        // Not known yet which frame: a web address may be a frame's own
        // (a widget, a video) and loads there; nothing opens outside.
        {"https://widget.example/embed", Frame::Unknown, false, true, nullptr},
        {"http://video.example/v/1", Frame::Unknown, true, true, nullptr},
        {"mailto:help@quelt.example", Frame::Unknown, true, false, "mailto:help@quelt.example"},
        {"mailto:help@quelt.example", Frame::Unknown, false, false, nullptr},
        {"ftp://files.example/x", Frame::Unknown, true, false, nullptr},
        {"file:///etc/passwd", Frame::Unknown, true, false, nullptr},
        {"javascript:alert(1)", Frame::Unknown, true, false, nullptr},
        // There is no local page host: an http localhost page never loads.
        {"http://localhost/index.html", Frame::Top, true, false, "http://localhost/index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.frame == Frame::Top ? " top" : " unknown frame") +
                     (c.gesture ? " gesture" : ""));
        // The recorder is emptied before each case, so each case sees only what it caused.
        opened.clear();
        EXPECT_EQ(app::main_on_navigation(APP, nav(c.target, c.frame, c.gesture)), c.allowed);
        if (c.opened)
            EXPECT_EQ(opened, std::vector<std::string>{c.opened});
        else
            EXPECT_TRUE(opened.empty());
    }
}

// Across both gesture values, only the gesture-driven https and mailto addresses reach the
// desktop, one call each; the about and file addresses never do.
TEST_F(Opened, NewWindowsOpenOutsideOnlyForWebAndMailAndOnlyByTheUser) {
    for (bool gesture : {false, true}) {
        app::deny_new_window(nav("https://app.quelt.example/help", Frame::Unknown, gesture));
        app::deny_new_window(nav("about:blank", Frame::Unknown, gesture));
        app::deny_new_window(nav("file:///tmp/x", Frame::Unknown, gesture));
        app::deny_new_window(nav("mailto:a@b.example", Frame::Unknown, gesture));
    }
    EXPECT_EQ(opened, (std::vector<std::string>{"https://app.quelt.example/help", "mailto:a@b.example"}));
    // A failing handler is dropped without a trace.
    fail = true;
    // open_externally still hands the address to the opener but ignores the error it returns.
    app::open_externally("https://x.example/");
    EXPECT_EQ(opened.size(), 3u);
}

TEST_F(Opened, OpenUrlCommand) {
    // Refusals carry exactly this text, while a failing opener's message comes back after the
    // prefix "could not open the link: ".
    const char* refused = "only http, https and mailto links open outside the app";
    struct Case {
        const char* url;
        const char* opened;  // nullptr: refused
    };
    const Case cases[] = {
        {"HTTPS://example.com/a", "https://example.com/a"},
        {"http://example.com", "http://example.com/"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"file:///etc/passwd", nullptr},
        {"ftp://example.com/", nullptr},
        {"example.com", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        opened.clear();
        auto answer = app::agent_open_url(c.url);
        if (c.opened) {
            ASSERT_TRUE(answer) << answer.error();
            // Success carries a null JSON value.
            EXPECT_TRUE(answer->is_null());
            EXPECT_EQ(opened, std::vector<std::string>{c.opened});
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), refused);
            EXPECT_TRUE(opened.empty());
        }
    }
    fail = true;
    auto answer = app::agent_open_url("https://example.com/");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "could not open the link: no handler for this kind of link");
}

TEST(PayCommand, RefusesBeforeAnyWindow) {
    struct Case {
        const char* url;
        const char* error;
    };
    // Text that does not parse is reported as invalid, and a link that does parse but whose scheme
    // is not https, mailto and javascript included, is refused for not being https.
    const Case cases[] = {
        {"not a url", "invalid payment url"},
        {"", "invalid payment url"},
        {"http://pay.example/checkout", "payment links must be https"},
        {"mailto:pay@example.com", "payment links must be https"},
        {"javascript:alert(1)", "payment links must be https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto answer = app::agent_pay(APP, c.url);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
    }
}

TEST(PaymentWindow, HasItsSizeTitleAndGuards) {
    auto spec = app::payment_window_spec(APP, "https://pay.example/checkout");
    EXPECT_EQ(spec.label, "payment");
    // The title is compared as raw UTF-8 bytes.
    EXPECT_EQ(spec.title, "\xd9\xbe\xd8\xb1\xd8\xaf\xd8\xa7\xd8\xae\xd8\xaa");
    EXPECT_EQ(std::make_pair(spec.width, spec.height), std::make_pair(480, 760));
    EXPECT_EQ(std::make_pair(spec.min_width, spec.min_height), std::make_pair(380, 560));
    // The window loads the payment address itself, with no scripts injected and no page-load hook.
    EXPECT_EQ(spec.url, "https://pay.example/checkout");
    EXPECT_TRUE(spec.scripts.empty());
    EXPECT_FALSE(spec.on_page_load);
    // A navigation guard is present but, unlike main's, lets the payment flow move between sites.
    ASSERT_TRUE(spec.on_navigation);
    // Any other site stays in the payment window, plain http included.
    EXPECT_TRUE(spec.on_navigation(nav("https://other-pay.example/3ds", Frame::Unknown, false)));
    EXPECT_TRUE(spec.on_navigation(nav("http://bank.example/confirm", Frame::Top, false)));
}

}  // namespace
