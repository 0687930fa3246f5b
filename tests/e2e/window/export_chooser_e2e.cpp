// The native file chooser of chatgpt_pick_export: its title, its one zip
// filter, null on cancel and the chosen file's path otherwise.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "chatgpt/picker.h"
#include "harness.h"
#include "shell/main_thread.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace window_e2e;

// Returns the last mapped file chooser dialog titled exactly "ChatGPT export", or nullptr while
// none is shown; it is reached only through shell::invoke, on the GTK main thread.
GtkWidget* find_export_chooser() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_mapped(w)) continue;
        const char* title = gtk_window_get_title(GTK_WINDOW(w));
        if (title && std::string_view(title) == "ChatGPT export") found = w;
    }
    // Only the list is freed; gtk_window_list_toplevels adds no references to the windows in it.
    g_list_free(all);
    return found;
}

bool answer_export_chooser(const std::function<bool(GtkWidget*)>& act) {
    // wait_for retries until act returns true or its limit passes; each try runs on the main
    // thread and blocks on the future, so a false while the dialog is not yet mapped just means
    // try again.
    return testing_support::wait_for(
        [&] {
            return shell::invoke([&] {
                       GtkWidget* dialog = find_export_chooser();
                       if (!dialog) return false;
                       GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
                       // These checks run on every try that finds the dialog, so a wrong action or
                       // filter fails the test even when act later succeeds.
                       EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
                       EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
                       GSList* filters = gtk_file_chooser_list_filters(chooser);
                       EXPECT_EQ(g_slist_length(filters), 1u);
                       if (filters)
                           EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)),
                                        "ChatGPT export (zip)");
                       g_slist_free(filters);
                       return act(dialog);
                   })
                .get();
        });
}

// A pick on a thread of its own; however the test ends, a chooser still
// open is cancelled so that the pick returns.
template <class T>
testing_support::Background<T> pick(std::function<T()> fn) {
    return testing_support::Background<T>(std::move(fn), [] {
        (void)shell::invoke([] {
            // After a normal answer no chooser is left on screen, so this finds nothing and does
            // nothing.
            if (GtkWidget* d = find_export_chooser()) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
            return true;
        }).get();
    });
}

TEST(ExportChooser, CancelAnswersNullAndAChoiceItsPath) {
    ASSERT_TRUE(desktop());
    testing_support::TempDir dir;
    const std::string chosen = dir.write("my export.zip", "PK\x05\x06");

    shell::WindowSpec spec;
    spec.label = "main";
    spec.title = "Quelt Agent";
    spec.url = "about:blank";
    run_shell("http://127.0.0.1:9/", [spec] { return shell::create_window(spec); }, [&] {
        auto cancelled = pick<core::OrderedJson>([] { return chatgpt::chatgpt_pick_export(); });
        ASSERT_TRUE(answer_export_chooser([](GtkWidget* d) {
            gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
            return true;
        })) << "the chooser did not show";
        // The first pick is cancelled at once and must come back as JSON null.
        EXPECT_TRUE(cancelled.get().is_null());

        auto picked = pick<core::OrderedJson>([] { return chatgpt::chatgpt_pick_export(); });
        bool asked = false;
        ASSERT_TRUE(answer_export_chooser([&](GtkWidget* d) {
            // set_filename is asked again only until it reports true; the chooser may select the
            // file later, so each try reads the filename back and accepts only once it equals
            // chosen, leaving wait_for to try again otherwise.
            if (!asked) asked = gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(d), chosen.c_str());
            char* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
            const bool there = now && chosen == now;
            g_free(now);
            if (there) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
            return there;
        }));
        // get() waits for the pick thread and yields what the chooser answered.
        EXPECT_EQ(picked.get(), core::OrderedJson(chosen));
    });
}

}  // namespace
