#pragma once
// Keeping window "main" on the assistant web application and the program's
// own pages: its navigation guard and new-window handler, links handed to
// the desktop's default handler, and the payment window with its own guard.
//
// THREAD-SAFETY: the guards and the two commands run on the main thread (the
// shell calls them there); same_origin and parse_url are pure, any thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/json.h"
#include "shell/shell.h"

namespace app {

inline constexpr const char* PAYMENT_WINDOW = "payment";
inline constexpr int PAYMENT_WIDTH = 480;
inline constexpr int PAYMENT_HEIGHT = 760;
inline constexpr int PAYMENT_MIN_WIDTH = 380;
inline constexpr int PAYMENT_MIN_HEIGHT = 560;

// An absolute URL as the guards read it: the scheme lower-cased and the text
// written back in normal form (lower-case scheme and host, default port
// dropped, "/" as the empty path of http and https). nullopt when the text is
// not an absolute URL (or is a special-scheme URL without a host). Pure.
struct ParsedUrl {
    std::string scheme;
    std::string text;
};
std::optional<ParsedUrl> parse_url(std::string_view text);

// Same scheme, host and port (the scheme's default port when none is
// written); paths, queries, fragments and user names play no part. False when
// either text is not a URL. Pure.
bool same_origin(std::string_view a, std::string_view b);

// The guard of window "main": true lets the navigation happen. The local
// page scheme, "about" and the app origin stay; anything else of the top
// frame is refused, and handed to the desktop's default handler
// (open_externally) when the user asked for it by a gesture. While the frame
// is not known yet, web addresses pass: a frame inside the page (a widget, a
// video) loads in its frame, and never opens anything outside; the top frame
// is asked again at its response. The shell serves the local pages only
// under its own scheme, so there is no local page host to allow.
bool main_on_navigation(const std::string& app_url, const shell::NavigationRequest& navigation);

// The new-window handler of "main" and "payment": no window is ever created
// for the page; a window the user asked for by a gesture opens outside the
// program, one a script opened by itself opens nothing.
void deny_new_window(const shell::NavigationRequest& navigation);

// Hands http, https and mailto links to the desktop's default handler; other
// schemes do nothing. Failures are dropped.
void open_externally(const std::string& target);

// Page command: opens an http, https or mailto link outside the program.
// Errors: "only http, https and mailto links open outside the app", "could
// not open the link: {}". Answers null.
core::Expected<core::OrderedJson> agent_open_url(const std::string& url);

// Page command: shows an https payment page in window "payment", reusing it
// when it exists. Errors: "invalid payment url", "payment links must be
// https", "could not open the payment window: {}". Answers null. Main thread.
core::Expected<core::OrderedJson> agent_pay(const std::string& app_url, const std::string& url);

// The guard of window "payment": a navigation back to the app origin is
// refused there and shown in "main" instead (focused), and the payment
// window closes; anything else is allowed.
bool payment_on_navigation(const std::string& app_url, const shell::NavigationRequest& navigation);

// The window "payment" showing `url`.
shell::WindowSpec payment_window_spec(const std::string& app_url, const std::string& url);

// The desktop's default handler; tests put a recorder in its place.
using UrlOpener = std::function<core::Expected<void>(const std::string& url)>;
void set_url_opener(UrlOpener opener);

}  // namespace app
