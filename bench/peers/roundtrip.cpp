// A bare WebKitGTK window for the page command round trip: plain GTK and
// WebKit, nothing of the program. It loads argv[1]; the page's
// window.__QUELT_INTERNALS__.invoke posts the same request text the program's
// page gets (a header line, then the arguments) and reads the same answer
// envelope, which the script-message handler returns at once, on the main
// thread, inside the signal.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

const char* INVOKE = R"JS(
(function () {
  var handler = window.webkit.messageHandlers.peer, nextId = 1;
  window.__QUELT_INTERNALS__ = Object.freeze({
    invoke: function (cmd, args) {
      var header = JSON.stringify({ id: nextId++, cmd: String(cmd) });
      return handler.postMessage({ text: header + '\n' + JSON.stringify(args), url: location.href }).then(function (r) {
        var m = JSON.parse(r);
        if (m.ok === true) return m.value;
        throw m.error;
      });
    }
  });
})();
)JS";

// The program answers agent_alive with null and agent_path_status with the
// folder's status; anything else with an empty value.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* text = jsc_value_object_get_property(message, "text");
    char* request = jsc_value_to_string(text);
    int64_t id = 0;
    std::sscanf(request, "{\"id\":%" SCNd64, &id);
    const char* value = std::strstr(request, "\"cmd\":\"agent_path_status\"") ? "\"ok\"" : "null";
    std::string answer = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":" + value + "}";
    JSCValue* out = jsc_value_new_string(jsc_value_get_context(message), answer.c_str());
    webkit_script_message_reply_return_value(reply, out);
    g_object_unref(out);
    g_free(request);
    g_object_unref(text);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "peer", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::peer", G_CALLBACK(on_message), nullptr);
    WebKitUserScript* script = webkit_user_script_new(INVOKE, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 800);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_main();
    return 0;
}
