#pragma once
// What differs between GTK / WebKitGTK versions and window managers, kept
// in one place. Main thread only.
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell::quirks {

// A web view of `context` that uses `ucm`.
WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* ucm);

// Registers the reply-capable message handler `name` in the isolated world
// `world`. False when the name is taken.
bool register_reply_handler(WebKitUserContentManager* ucm, const char* name, const char* world);

// A document-start script; `world` nullptr is the page's own world.
void add_script(WebKitUserContentManager* ucm, const std::string& source, bool all_frames, const char* world);

// Brings `window` to the front with the input focus. Window managers that
// prevent focus stealing (openbox among them) ignore a request stamped
// "current time", so on X11 it carries the X server's own time.
void present(GtkWindow* window);

bool is_minimized(GtkWindow* window);

// A file-filter pattern matching `extension` in any letter case (GTK 3
// patterns are case-sensitive and it has no suffix filter).
std::string extension_pattern(const std::string& extension);

}  // namespace shell::quirks
