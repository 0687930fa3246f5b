// Labelled windows with one web view each: creation, the page hooks, and
// the window operations.
#include <map>
#include <utility>

#include <fmt/format.h>

#include "shell/gtk_quirks.h"
#include "shell/internal.h"
#include "shell/page_scripts.h"

namespace shell {

namespace detail {

namespace {

// Function-local static pointer that is never freed, so the map survives static teardown. It maps
// each label to the one record that owns that window's state. Creation inserts records, on_destroy
// removes them, and the lookups below only read the map.
std::map<std::string, std::unique_ptr<Window>>& registry() {
    static auto* windows = new std::map<std::string, std::unique_ptr<Window>>();
    return *windows;
}

std::string no_window(const std::string& label) { return fmt::format("no window labelled `{}`", label); }

// A view that has not loaded anything yet has no URI, and callers then get an empty string.
std::string view_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

WebKitNavigationAction* navigation_action(WebKitPolicyDecision* decision) {
    return webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
}

// Accepts a null action. The result then has an empty url and user_gesture false, and the frame
// field keeps its default.
NavigationRequest request_of(WebKitNavigationAction* action) {
    NavigationRequest r;
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    r.url = uri ? uri : "";
    r.user_gesture = action && webkit_navigation_action_is_user_gesture(action);
    return r;
}

// Only these two schemes are remembered for the second, response-time check in on_decide_policy.
bool is_web_address(const std::string& uri) {
    return g_str_has_prefix(uri.c_str(), "http:") || g_str_has_prefix(uri.c_str(), "https:");
}

// A bounded memory: a navigation refused elsewhere never reaches its response.
constexpr size_t AWAITING_LIMIT = 64;

// Returning TRUE means this handler settled the decision (here always by ignoring it). FALSE
// leaves it to WebKit's default. An allowed http(s) navigation is remembered so that the hook is
// asked again when the main response arrives.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        NavigationRequest request = request_of(navigation_action(decision));
        // Only the first navigation decision can be exempt, and only when its URL equals the
        // spec's url. The pending flag drops on any first decision, so if the first decision is
        // for another URL, no exemption is left.
        bool first = w->first_decision_pending && request.url == w->first_url;
        w->first_decision_pending = false;
        // The window's own first load is not the page navigating.
        if (!first) {
            if (auto hook = w->on_navigation) {
                if (!hook(request)) {
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
                if (is_web_address(request.url)) {
                    // At the limit the whole map is cleared rather than trimmed. A response whose
                    // entry was dropped finds nothing below and goes through without the second
                    // ask.
                    if (w->awaiting_response.size() >= AWAITING_LIMIT) w->awaiting_response.clear();
                    // A repeated URL overwrites the stored gesture flag with the newest one.
                    w->awaiting_response[request.url] = request.user_gesture;
                }
            }
        }
        // Recorded whether or not the hook ran, so on_load_changed can report the URL that was
        // decided on.
        w->provisional_url = request.url;
        return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIRequest* req = webkit_response_policy_decision_get_request(response_decision);
        const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
        // Matching is by the exact URI string of the response's request. A response without a URI,
        // or one never asked about, is left to WebKit.
        auto asked = uri ? w->awaiting_response.find(uri) : w->awaiting_response.end();
        if (asked == w->awaiting_response.end()) return FALSE;
        NavigationRequest request{asked->first, NavigationRequest::Frame::Top, asked->second};
        // Erased before the main-frame test, so a subframe response also uses up the entry.
        w->awaiting_response.erase(asked);
        // A frame inside the page keeps what the first answer allowed.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
        // A refusal at this point makes WebKit interrupt the load, which is_cancellation treats as
        // a cancellation rather than a failure.
        if (auto hook = w->on_navigation; hook && !hook(request)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        NavigationRequest request = request_of(navigation_action(decision));
        // New-window navigations are always refused here. The hook is only told about them
        // afterwards and cannot allow one.
        webkit_policy_decision_ignore(decision);
        if (auto hook = w->on_new_window) hook(request);
        return TRUE;
    }
    return FALSE;
}

// window.open: no window is ever made, so the page gets null.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (auto hook = w->on_new_window) hook(request_of(action));
    return nullptr;
}

// A cancelled load (the next navigation took over, or a hook refused the
// response) leaves the page that was shown; only a real failure counts.
bool is_cancellation(const GError* error) {
    return error && ((error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
                     (error->domain == WEBKIT_POLICY_ERROR &&
                      error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* failing_uri, GError* error, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // With no hook, FALSE lets WebKit show its own error page. Otherwise load_failed makes the
    // coming LOAD_FINISHED event stay silent.
    if (is_cancellation(error) || !w->on_page_load) return FALSE;
    w->load_failed = true;
    auto hook = w->on_page_load;
    hook(PageLoad::Failed, failing_uri ? failing_uri : "");
    // The hook's owner shows its own page; WebKit's bare error text is not shown.
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->on_page_load) {
        // Even without a hook the decided URL is dropped at each start, so it cannot carry over to
        // a later load.
        if (event == WEBKIT_LOAD_STARTED) w->provisional_url.clear();
        return;
    }
    if (event == WEBKIT_LOAD_STARTED) {
        // The URL from the navigation decision is preferred, and the view's current URI is the
        // fallback when none was recorded. Moving it out and then clearing it leaves
        // provisional_url empty either way.
        std::string url = w->provisional_url.empty() ? view_uri(view) : std::move(w->provisional_url);
        w->provisional_url.clear();
        // Cleared for the new load, so an earlier failure cannot hide this load's Finished event.
        w->load_failed = false;
        auto hook = w->on_page_load;
        hook(PageLoad::Started, url);
    } else if (event == WEBKIT_LOAD_FINISHED) {
        // The flag is reset and its old value tested in one step. For example, Failed then
        // LOAD_FINISHED reports nothing, and the next load starts with the flag false.
        if (std::exchange(w->load_failed, false)) return;  // reported as Failed
        auto hook = w->on_page_load;
        hook(PageLoad::Finished, view_uri(view));
    }
}

// How deep this thread is inside WebKit's script-message signal.
thread_local int g_script_message_depth = 0;

// A counter rather than a flag, so nested handling on the same thread still reads as inside until
// the outermost call returns. TRUE tells WebKit the message was handled.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    ++g_script_message_depth;
    handle_bridge_message(*static_cast<Window*>(data), value, reply);
    --g_script_message_depth;
    return TRUE;
}

// The attention request has served its purpose once the user is at the
// window; a hint left set keeps the taskbar entry flashing.
void on_active_changed(GtkWindow* window, GParamSpec*, gpointer) {
    // Acts only when both hold. Setting the hint again while the window is already active is
    // therefore undone at the next activation change, not at once.
    if (gtk_window_is_active(window) && gtk_window_get_urgency_hint(window)) gtk_window_set_urgency_hint(window, FALSE);
}

// Acts only if the registry still maps this label to this very record. Disconnecting every handler
// whose data is `w`, on both the view and its content manager, keeps later signals from reaching
// the freed record. The unref releases the reference taken when the view was sunk.
void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto& windows = registry();
    auto it = windows.find(w->label);
    if (it != windows.end() && it->second.get() == w) {
        // Signals still pointing at `w` die with the view; keep the record
        // alive until this handler returns.
        std::unique_ptr<Window> doomed = std::move(it->second);
        windows.erase(it);
        g_signal_handlers_disconnect_by_data(w->view, w);
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
        g_object_unref(w->view);
    }
}

core::Expected<void> create_on_main(const WindowSpec& spec) {
    Runtime* rt = runtime();
    // Checked in this order: the runtime is running, the label is non-empty, the label is unused,
    // and no drop handler is set. Nothing is built until all four pass.
    if (!rt || !rt->app) return core::fail(NOT_RUNNING);
    if (spec.label.empty()) return core::fail("a window needs a label");
    if (registry().count(spec.label))
        return core::fail(fmt::format("a window labelled `{}` already exists", spec.label));
    if (spec.drop_handler) return core::fail("the shell has no file-drop handling of its own");

    auto w = std::make_unique<Window>();
    w->label = spec.label;
    w->first_url = spec.url;
    w->on_navigation = spec.on_navigation;
    w->on_new_window = spec.on_new_window;
    w->on_page_load = spec.on_page_load;

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // On failure the content manager is released and no window or registry entry exists.
    if (!quirks::register_reply_handler(ucm, BRIDGE_HANDLER, BRIDGE_WORLD)) {
        g_object_unref(ucm);
        return core::fail("could not register the page command handler");
    }
    // The record's heap address is handed to GLib as signal data. Moving the unique_ptr into the
    // registry later does not move the record itself, so the pointer stays valid until on_destroy.
    g_signal_connect(ucm, "script-message-with-reply-received::quelt", G_CALLBACK(on_bridge_message), w.get());
    // The page API goes into every frame of the page's own world. The relay goes only into the top
    // frame, inside the bridge world, and caller scripts follow their own all_frames setting.
    quirks::add_script(ucm, std::string(page_api_script()), true, nullptr);
    quirks::add_script(ucm, std::string(relay_script()), false, BRIDGE_WORLD);
    for (const ScriptSpec& s : spec.scripts) quirks::add_script(ucm, s.source, s.all_frames, nullptr);

    WebKitWebView* view = quirks::new_web_view(web_context(), ucm);
    // Sinking takes ownership of the floating view; the matching unref is in on_destroy.
    g_object_ref_sink(view);  // ours until the window is destroyed
    g_object_unref(ucm);      // the view holds it
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, spec.devtools);
    // Every window.open reaches the new-window hook (and gets null), not
    // only those WebKit's pop-up blocker lets through.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    w->view = view;

    GtkWidget* window = gtk_application_window_new(rt->app);
    w->window = GTK_WINDOW(window);
    gtk_window_set_title(w->window, spec.title.c_str());
    gtk_window_set_default_size(w->window, spec.width, spec.height);
    // -1 means no minimum, used when a size is zero or negative.
    gtk_widget_set_size_request(GTK_WIDGET(view), spec.min_width > 0 ? spec.min_width : -1,
                                spec.min_height > 0 ? spec.min_height : -1);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    // Connected before any load starts, so the first navigation decision already reaches
    // on_decide_policy.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(view, "create", G_CALLBACK(on_create), w.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), w.get());
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w.get());

    // Kept because `w` is emptied by the move into the registry on the next line.
    Window* raw = w.get();
    registry()[spec.label] = std::move(w);
    gtk_widget_show_all(window);
    // An empty url loads nothing and leaves the view blank.
    if (!spec.url.empty()) webkit_web_view_load_uri(raw->view, spec.url.c_str());
    return {};
}

// Runs `op` on the window labelled `label`, on the main thread.
template <class T>
core::Expected<T> with_window(const std::string& label, std::function<core::Expected<T>(Window&)> op) {
    // The lookup and the operation run together in one main-thread call. An unknown label fails
    // with the no_window message and op never runs.
    return on_main([&label, &op]() -> core::Expected<T> {
        Window* w = find_window(label);
        if (!w) return core::fail(no_window(label));
        return op(*w);
    });
}

}  // namespace

// The pointer is owned by the registry and stays valid until that window's destroy handler runs.
Window* find_window(const std::string& label) {
    auto& windows = registry();
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

std::vector<Window*> all_windows() {
    std::vector<Window*> out;
    for (auto& [label, w] : registry()) out.push_back(w.get());
    return out;
}

void destroy_all_windows() {
    std::vector<GtkWidget*> widgets;
    for (Window* w : all_windows()) widgets.push_back(GTK_WIDGET(w->window));
    // Widgets are collected first because each destroy runs on_destroy, which frees its record.
    // Reading w->window after any destroy could touch a freed record.
    for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
}

}  // namespace detail

using detail::Window;
using detail::with_window;

core::Expected<void> create_window(const WindowSpec& spec) {
    // Creation and validation both happen on the main thread.
    return detail::on_main([&spec] { return detail::create_on_main(spec); });
}

bool window_exists(const std::string& label) {
    auto r = detail::on_main([&label]() -> core::Expected<bool> { return detail::find_window(label) != nullptr; });
    // False both when the label is unknown and when on_main itself returns an error.
    return r && *r;
}

core::Expected<void> window_show(const std::string& label) {
    return with_window<void>(label, [](Window& w) -> core::Expected<void> {
        gtk_widget_show(GTK_WIDGET(w.window));
        return {};
    });
}

core::Expected<void> window_unminimize(const std::string& label) {
    return with_window<void>(label, [](Window& w) -> core::Expected<void> {
        gtk_window_deiconify(w.window);
        return {};
    });
}

core::Expected<void> window_focus(const std::string& label) {
    return with_window<void>(label, [](Window& w) -> core::Expected<void> {
        quirks::present(w.window);
        return {};
    });
}

core::Expected<void> window_close(const std::string& label) {
    return with_window<void>(label, [](Window& w) -> core::Expected<void> {
        // Asks GTK to close the window the way a user close would. Any destroy that follows is
        // handled by on_destroy.
        gtk_window_close(w.window);
        return {};
    });
}

core::Expected<void> window_navigate(const std::string& label, const std::string& url) {
    return with_window<void>(label, [&url](Window& w) -> core::Expected<void> {
        // Relaxed: the web view keeps a "%" that starts no escape ("?q=100%")
        // as it is, and so must an address it handed us.
        GUri* parsed =
            g_uri_parse(url.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED), nullptr);
        // The parse only validates the string; the view is given the original string, not a
        // re-serialised one.
        if (!parsed) return core::fail(fmt::format("invalid address `{}`", url));
        g_uri_unref(parsed);
        webkit_web_view_load_uri(w.view, url.c_str());
        return {};
    });
}

core::Expected<void> window_reload(const std::string& label) {
    return with_window<void>(label, [](Window& w) -> core::Expected<void> {
        webkit_web_view_reload(w.view);
        return {};
    });
}

core::Expected<void> window_end_page(const std::string& label) {
    return with_window<void>(label, [](Window& w) -> core::Expected<void> {
        // Only the view's web process is ended; the window and its record stay registered.
        webkit_web_view_terminate_web_process(w.view);
        return {};
    });
}

core::Expected<bool> window_is_visible(const std::string& label) {
    return with_window<bool>(
        label, [](Window& w) -> core::Expected<bool> { return bool(gtk_widget_get_visible(GTK_WIDGET(w.window))); });
}

core::Expected<bool> window_is_minimized(const std::string& label) {
    return with_window<bool>(label, [](Window& w) -> core::Expected<bool> { return quirks::is_minimized(w.window); });
}

core::Expected<bool> window_is_focused(const std::string& label) {
    return with_window<bool>(label,
                             [](Window& w) -> core::Expected<bool> { return bool(gtk_window_is_active(w.window)); });
}

core::Expected<std::string> window_url(const std::string& label) {
    return with_window<std::string>(label,
                                    [](Window& w) -> core::Expected<std::string> { return detail::view_uri(w.view); });
}

core::Expected<void> window_request_attention(const std::string& label) {
    return with_window<void>(label, [](Window& w) -> core::Expected<void> {
        // on_active_changed clears this hint once the window becomes active.
        gtk_window_set_urgency_hint(w.window, TRUE);
        return {};
    });
}

namespace {

// Allocated per evaluation, and ownership passes through GLib's user-data pointer to
// on_eval_finished.
struct EvalJob {
    std::function<void(core::Expected<std::string>)> done;
};

void on_eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
    // Adopting the raw pointer frees the job on every return path below.
    std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        // GLib's message when there is one, otherwise a fixed text. The error is freed after its
        // message is copied.
        std::string message = error ? error->message : "the script could not be run";
        if (error) g_error_free(error);
        if (job->done) job->done(core::fail(message));
        return;
    }
    // The result is returned as JSON text; if no JSON comes back, the text "null" is used.
    char* json = jsc_value_to_json(value, 0);
    std::string text = json ? json : "null";
    g_free(json);
    g_object_unref(value);
    if (job->done) job->done(std::move(text));
}

}  // namespace

core::Expected<void> window_eval(const std::string& label, const std::string& script,
                                 std::function<void(core::Expected<std::string>)> done) {
    // The callback sits in a shared_ptr so the capturing lambda stays copyable for std::function.
    // When no window matches, done is never called and the failure comes back as the return value.
    auto job = std::make_shared<std::function<void(core::Expected<std::string>)>>(std::move(done));
    return with_window<void>(label, [&script, job](Window& w) -> core::Expected<void> {
        // Passing the length means the script needs no terminating NUL and may contain embedded
        // ones.
        webkit_web_view_evaluate_javascript(w.view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                            on_eval_finished, new EvalJob{std::move(*job)});
        return {};
    });
}

// True only while the current thread is inside on_bridge_message.
bool in_script_message() { return detail::g_script_message_depth > 0; }

void window_bring_forward(const std::string& label) {
    // Runs later from the posted queue. Each step is its own main-thread lookup and its result is
    // ignored, so a window closed between steps only makes the later steps fail.
    post([label] {
        if (!window_exists(label)) return;
        (void)window_show(label);
        (void)window_unminimize(label);
        (void)window_focus(label);
    });
}

}  // namespace shell
