// The application: one GtkApplication per run, single instance by its
// identifier, the setup hook, and the end of the loop.
#include <fstream>
#include <iterator>
#include <set>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <fmt/format.h>
#include <glib-unix.h>

#include "core/fs.h"
#include "core/threads.h"
#include "core/user_dirs.h"
#include "shell/internal.h"
#include "shell/main_queue.h"

namespace shell {

namespace detail {

namespace {

Runtime* g_runtime = nullptr;
std::atomic<bool> g_running{false};

// The process's own arguments; the shell reads none of them, it only hands
// them to the running instance on a second launch.
std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (args.empty()) args.push_back("quelt-agent");
    return args;
}

void set_icons(const std::vector<std::string>& pngs) {
    GList* icons = nullptr;
    for (const std::string& png : pngs) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
        ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
        if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
            icons = g_list_append(icons, g_object_ref(pixbuf));
        g_object_unref(loader);
    }
    if (icons) gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

void run_setup(GApplication* app) {
    Runtime* rt = g_runtime;
    // Asked to end before the loop ran: nothing is opened or started, and
    // without a hold the run ends at once.
    if (rt->setup_ran || end_requested()) return;
    rt->setup_ran = true;
    if (!rt->config.setup) return;
    // The hook may open no window at all before it returns.
    g_application_hold(app);
    core::Expected<void> result = rt->config.setup();
    g_application_release(app);
    if (!result) {
        rt->setup_error = result.error();
        g_application_quit(app);
    }
}

int on_command_line(GApplication* app, GApplicationCommandLine* line, gpointer) {
    if (!g_application_command_line_get_is_remote(line)) {
        run_setup(app);
        return 0;
    }
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        // The "--" that run() puts after the program name is not the user's.
        if (i == 1 && std::string_view(argv[i]) == "--") continue;
        args.emplace_back(argv[i]);
    }
    g_strfreev(argv);
    const char* cwd = g_application_command_line_get_cwd(line);
    if (auto hook = g_runtime->config.on_second_instance) hook(std::move(args), cwd ? cwd : "");
    return 0;
}

// Activation without a command line (another program asking over D-Bus):
// like a launch.
void on_activate(GApplication* app, gpointer) {
    Runtime* rt = g_runtime;
    if (!rt->setup_ran) return run_setup(app);
    if (auto hook = rt->config.on_second_instance) hook({}, "");
}

// Asked to end by a signal: ends the loop as quit() does. Kept until the
// end, so that the next signal finds the same way.
gboolean on_end_request(gint, GIOCondition, gpointer app) {
    clear_end_request_fd();
    if (end_requested()) g_application_quit(G_APPLICATION(app));
    return G_SOURCE_CONTINUE;
}

}  // namespace

Runtime* runtime() { return g_runtime; }

void run_exit_hook_once() {
    Runtime* rt = g_runtime;
    // A failed setup ends the program at once: nothing to clean up.
    if (!rt || !rt->setup_ran || rt->setup_error || !rt->config.on_exit || rt->exit_hook_ran) return;
    rt->exit_hook_ran = true;
    rt->config.on_exit();
}

void finish_requested_end() {
    if (g_runtime && std::this_thread::get_id() != g_runtime->thread) {
        // The main thread ends the process: the request has ended its loop.
        for (;;) ::pause();
    }
    if (g_runtime) {
        // As at the end of run(): shell calls of the hook run inline.
        g_running = false;
        run_exit_hook_once();
        main_queue().close();
    }
    std::fflush(nullptr);
    std::_Exit(0);
}
bool is_running() { return g_running.load(); }

WebKitWebContext* web_context() {
    // One per process: WebKit cannot register a scheme twice on a context.
    static WebKitWebContext* context = nullptr;
    static std::set<std::string> schemes;
    Runtime* rt = g_runtime;
    if (!context) {
        const std::string id = rt ? rt->config.app_id : "quelt-shell";
        // The same folders as the rest of the program finds (GLib would take
        // a relative XDG_DATA_HOME too).
        const std::string data_home = core::user_dir(core::UserDir::Data).value_or(core::temp_dir());
        const std::string cache_home = core::user_dir(core::UserDir::Cache).value_or(core::temp_dir());
        char* data = g_build_filename(data_home.c_str(), id.c_str(), nullptr);
        char* cache = g_build_filename(cache_home.c_str(), id.c_str(), nullptr);
        WebKitWebsiteDataManager* manager =
            webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, nullptr);
        context = webkit_web_context_new_with_website_data_manager(manager);
        // Sign-ins survive a restart.
        char* cookies = g_build_filename(data, "cookies.sqlite", nullptr);
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager), cookies,
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        g_free(cookies);
        g_object_unref(manager);
        g_free(data);
        g_free(cache);
    }
    if (rt && !rt->config.scheme.empty() && schemes.insert(rt->config.scheme).second)
        register_local_scheme(context, rt->config.scheme);
    return context;
}

}  // namespace detail

RunResult run(AppConfig config) {
    using namespace detail;
    RunResult result;
    if (g_runtime) {
        result.status = 1;
        result.start_error = "the application is already running";
        return result;
    }
    if (!g_application_id_is_valid(config.app_id.c_str())) {
        result.status = 1;
        result.start_error = fmt::format("invalid application identifier `{}`", config.app_id);
        return result;
    }
    take_end_requests();
    set_local_scheme_name(config.scheme);
    core::set_main_thread_probe(&on_main_thread);

    Runtime rt;
    rt.config = std::move(config);
    g_runtime = &rt;
    main_queue().open();
    reset_events();
    g_running = true;

    // Before anything takes the executable's name for it.
    if (!rt.config.window_class.empty()) g_set_prgname(rt.config.window_class.c_str());
    GtkApplication* app = gtk_application_new(rt.config.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    rt.app = app;
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), nullptr);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    g_signal_connect(app, "startup", G_CALLBACK(+[](GApplication*, gpointer) {
                         set_icons(g_runtime->config.icon_pngs);
                         (void)web_context();
                     }),
                     nullptr);

    // "--" keeps GApplication from reading any argument as its own option:
    // arguments are passed on, never an error.
    std::vector<std::string> args = process_arguments();
    std::vector<char*> argv;
    argv.push_back(args[0].data());
    std::string separator = "--";
    argv.push_back(separator.data());
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
    argv.push_back(nullptr);

    guint end_source = 0;
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
        result.status = 1;
        result.start_error = error ? error->message : "could not register the application";
        if (error) g_error_free(error);
    } else if (!g_application_get_is_remote(G_APPLICATION(app)) && !gtk_init_check(nullptr, nullptr)) {
        result.status = 1;
        result.start_error = "cannot open the display";
    } else {
        // GTK's start-up has set the class to the capitalised name.
        if (!rt.config.window_class.empty()) gdk_set_program_class(rt.config.window_class.c_str());
        // Asked to end (the session logs out, a terminal's Ctrl-C or hang-up,
        // kill): the loop ends as on quit(), so the exit hook runs. Ahead of
        // WebKit's own sources, which a session's end may find with a helper
        // process killed by the same signal.
        if (end_request_fd() >= 0)
            end_source = g_unix_fd_add_full(G_PRIORITY_HIGH, end_request_fd(), G_IO_IN, on_end_request, app, nullptr);
        result.status = g_application_run(G_APPLICATION(app), int(argv.size() - 1), argv.data());
        if (end_requested() && !rt.setup_error) result.status = 0;
    }
    g_running = false;

    // The loop has ended; what follows still runs as the main thread.
    GMainContext* context = g_main_context_default();
    bool acquired = g_main_context_acquire(context);
    run_exit_hook_once();
    main_queue().close();
    cancel_open_dialogs();
    destroy_all_windows();
    // Let the views and GTK settle their last idle work (bounded: some
    // sources re-arm themselves).
    for (int i = 0; i < 100 && g_main_context_pending(context); ++i) g_main_context_iteration(context, FALSE);
    if (end_source) g_source_remove(end_source);
    if (acquired) g_main_context_release(context);

    g_object_unref(app);
    g_runtime = nullptr;
    if (rt.setup_error) {
        result.setup_error = rt.setup_error;
        if (result.status == 0) result.status = 1;
    }
    return result;
}

void quit() {
    post([] {
        if (detail::g_runtime && detail::g_runtime->app) g_application_quit(G_APPLICATION(detail::g_runtime->app));
    });
}

}  // namespace shell
