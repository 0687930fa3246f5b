// Opening an address with the desktop's default handler.
#include "shell/internal.h"

namespace shell {

core::Expected<void> open_url(const std::string& url) {
    return detail::on_main([&url]() -> core::Expected<void> {
        GdkDisplay* display = gdk_display_get_default();
        // Without a default display no launch context is passed, and the launch still goes ahead.
        GdkAppLaunchContext* launch = display ? gdk_display_get_app_launch_context(display) : nullptr;
        GError* error = nullptr;
        bool ok =
            g_app_info_launch_default_for_uri(url.c_str(), launch ? G_APP_LAUNCH_CONTEXT(launch) : nullptr, &error);
        if (launch) g_object_unref(launch);
        if (ok) return {};
        // A failure that left no GError still fails, with a fixed text; the GError is freed only
        // after its message has been copied.
        std::string message = error ? error->message : "no handler for the address";
        if (error) g_error_free(error);
        return core::fail(message);
    });
}

}  // namespace shell
