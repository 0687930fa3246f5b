// A bare WebKitGTK window for start-up to first paint: plain GTK and WebKit,
// nothing of the program. It shows the program's index.html from a scheme of
// its own (as the program does), reading the page, its logo and fonts from
// the folders given, and does nothing else; the benchmark watches the screen
// for the page's logo, as it does for the program.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

std::string g_pages, g_fonts;

const char* mime_of(const std::string& path) {
    auto ends = [&](const char* s) {
        return path.size() >= std::strlen(s) && path.rfind(s) == path.size() - std::strlen(s);
    };
    if (ends(".html")) return "text/html";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".ico")) return "image/x-icon";
    return "application/octet-stream";
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    while (!path.empty() && path[0] == '/') path.erase(0, 1);
    std::string file = path.rfind("fonts/", 0) == 0 ? g_fonts + "/" + path.substr(6) : g_pages + "/" + path;
    gchar* bytes = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(file.c_str(), &bytes, &size, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, gssize(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, gint64(size), mime_of(path));
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PAGES_DIR FONTS_DIR\n", argv[0]);
        return 2;
    }
    g_pages = argv[1];
    g_fonts = argv[2];
    gtk_init(&argc, &argv);
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "peer", on_request, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "peer://app/index.html");
    gtk_main();
    return 0;
}
