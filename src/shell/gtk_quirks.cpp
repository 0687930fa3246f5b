/*
 * Thin wrappers over WebKitGTK and GTK 3: building a web view on a given context and content
 * manager, registering a reply handler and adding document-start scripts. They also raise and
 * query windows and turn file extensions into case-insensitive glob patterns. The build stops when
 * WebKitGTK is older than 2.40.
 */
#include "shell/gtk_quirks.h"

#include <cctype>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or newer is needed (message handlers with reply, evaluate_javascript)"
#endif

namespace shell::quirks {

WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* ucm) {
    return WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
}

bool register_reply_handler(WebKitUserContentManager* ucm, const char* name, const char* world) {
    return webkit_user_content_manager_register_script_message_handler_with_reply(ucm, name, world);
}

void add_script(WebKitUserContentManager* ucm, const std::string& source, bool all_frames, const char* world) {
    auto frames = all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    // A nullptr world picks the constructor for the page's own world.
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                 world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                       nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    // add_script takes its own reference, so this one is released here.
    webkit_user_script_unref(script);
}

void present(GtkWindow* window) {
    // Stays GDK_CURRENT_TIME unless the window is an X11 one, for example under Wayland.
    guint32 stamp = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) stamp = gdk_x11_get_server_time(gdk_window);
#endif
    gtk_window_present_with_time(window, stamp);
}

bool is_minimized(GtkWindow* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    // An unrealized window has no GdkWindow and counts as not minimized.
    return gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED);
}

std::string extension_pattern(const std::string& extension) {
    // Example: "Tar.gz" gives "*.[tT][aA][rR].[gG][zZ]", and "c*" gives "*.[cC]?". Digits and dots
    // pass unchanged.
    std::string pattern = "*.";
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            pattern += '[';
            pattern += char(std::tolower(c));
            pattern += char(std::toupper(c));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            // A filter names extensions, not patterns: no wildcard gets through.
            pattern += '?';
        } else {
            // Iterating as unsigned char keeps isalpha's argument in range. Bytes above 127 are
            // copied as they are.
            pattern += char(c);
        }
    }
    return pattern;
}

}  // namespace shell::quirks
