// Native folder and file choosers, asked for from worker threads.
#include <future>

#include "shell/gtk_quirks.h"
#include "shell/internal.h"

namespace shell {

namespace detail {

namespace {

using Answer = std::promise<std::optional<std::string>>;

// Pairs a shown chooser with the promise its worker blocks on. The entry stays in open_dialogs
// until on_response or cancel_open_dialogs takes it.
struct OpenDialog {
    GtkFileChooserNative* dialog;
    std::shared_ptr<Answer> answer;
};

// Allocated once and never deleted, so static destructors at exit do not tear the list down.
std::vector<OpenDialog>& open_dialogs() {
    static auto* dialogs = new std::vector<OpenDialog>();
    return *dialogs;
}

// Takes the dialog out of the list; the caller answers and releases it.
std::optional<OpenDialog> take(GtkFileChooserNative* dialog) {
    // A linear search by pointer. A dialog already taken is not found again.
    auto& all = open_dialogs();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->dialog == dialog) {
            OpenDialog found = *it;
            all.erase(it);
            return found;
        }
    }
    return std::nullopt;
}

void on_response(GtkNativeDialog* native, gint response, gpointer) {
    auto entry = take(GTK_FILE_CHOOSER_NATIVE(native));
    // With no entry, the dialog was already answered. A second set_value on the same promise would
    // throw.
    if (!entry) return;
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The call returns an allocated path or NULL. An accept without a filename answers
        // nullopt, as a cancel does.
        if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
            chosen = path;
            g_free(path);
        }
    }
    entry->answer->set_value(std::move(chosen));
    // Drops the reference that gtk_file_chooser_native_new gave, after the worker has its answer.
    g_object_unref(native);
}

// Uses the application's active window first, then the first listed window. With no window, the
// dialog opens unparented.
GtkWindow* parent_window() {
    Runtime* rt = runtime();
    if (rt && rt->app) {
        if (GtkWindow* active = gtk_application_get_active_window(rt->app)) return active;
    }
    auto windows = all_windows();
    return windows.empty() ? nullptr : windows.front()->window;
}

std::optional<std::string> choose(GtkFileChooserAction action, const std::string& title,
                                  const std::vector<FileFilter>& filters) {
    // Waiting here on the main thread would stop the loop that runs the dialog.
    if (on_main_thread() || !is_running()) return std::nullopt;
    // Shared because both the posted task and the OpenDialog entry hold the promise. When both
    // copies go without an answer, the promise breaks and get throws.
    auto answer = std::make_shared<Answer>();
    auto result = answer->get_future();
    post([answer, action, title, filters] {
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(title.c_str(), parent_window(), action, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        for (const FileFilter& f : filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const std::string& ext : f.extensions)
                gtk_file_filter_add_pattern(filter, quirks::extension_pattern(ext).c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the floating ref
        }
        // Listed before it is shown, so a response always finds its entry.
        open_dialogs().push_back({dialog, answer});
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    answer.reset();  // a post dropped unrun breaks the promise: cancelled
    try {
        return result.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

}  // namespace

void cancel_open_dialogs() {
    // Works on a moved-out copy and empties the list, so take cannot find these dialogs any more.
    auto all = std::move(open_dialogs());
    open_dialogs().clear();
    for (OpenDialog& d : all) {
        // Disconnected first, so on_response never runs for a dialog that is torn down here.
        g_signal_handlers_disconnect_by_func(d.dialog, reinterpret_cast<gpointer>(on_response), nullptr);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d.dialog));
        g_object_unref(d.dialog);
        // The waiting worker sees the same nullopt as a user cancel.
        d.answer->set_value(std::nullopt);
    }
}

}  // namespace detail

std::optional<std::string> pick_folder(const std::string& title) {
    // A folder chooser takes no filters.
    return detail::choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, {});
}

std::optional<std::string> pick_file(const std::string& title, const std::vector<FileFilter>& filters) {
    return detail::choose(GTK_FILE_CHOOSER_ACTION_OPEN, title, filters);
}

}  // namespace shell
