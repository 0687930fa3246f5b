// The native folder chooser of agent_pick_folder. The test finds the
// dialog by its exact title among the program's windows and answers it the
// way its buttons do: cancel, or a folder chosen and accepted.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "app/commands_folder.h"
#include "harness.h"
#include "shell/main_thread.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace window_e2e;

// The open chooser with our title, once it is shown and has the focus.
GtkWidget* find_chooser() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_mapped(w)) continue;
        const char* title = gtk_window_get_title(GTK_WINDOW(w));
        if (title && std::string_view(title) == app::PICK_FOLDER_TITLE) found = w;
    }
    g_list_free(all);
    return found;
}

// Runs `act` on the main thread with the chooser until it answers true.
bool answer_chooser(const std::function<bool(GtkWidget*)>& act) {
    return testing_support::wait_for(
        [&] {
            return shell::invoke([&] {
                       GtkWidget* dialog = find_chooser();
                       if (!dialog) return false;
                       EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)),
                                 GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
                       return act(dialog);
                   })
                .get();
        });
}

// A pick on a thread of its own; however the test ends, a chooser still
// open is cancelled so that the pick returns.
testing_support::Background<core::Expected<core::OrderedJson>> pick() {
    return testing_support::Background<core::Expected<core::OrderedJson>>(
        [] { return app::agent_pick_folder(); },
        [] {
            (void)shell::invoke([] {
                if (GtkWidget* d = find_chooser()) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
                return true;
            }).get();
        });
}

shell::WindowSpec parent_window() {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.title = "Quelt Agent";
    spec.url = "about:blank";
    return spec;
}

TEST(FolderChooser, CancelAnswersNullAndAChoiceItsPath) {
    ASSERT_TRUE(desktop());
    testing_support::TempDir dir;
    const std::string chosen = dir.mkdir("work space");

    run_shell("http://127.0.0.1:9/", [] { return shell::create_window(parent_window()); }, [&] {
        auto cancelled = pick();
        ASSERT_TRUE(answer_chooser([](GtkWidget* d) {
            gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
            return true;
        }))
            << "the chooser did not show";
        auto none = cancelled.get();
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->is_null());

        auto picked = pick();
        // Go into the folder, and press the accept button once the chooser
        // shows it as its choice.
        bool asked = false;
        ASSERT_TRUE(answer_chooser([&](GtkWidget* d) {
            if (!asked) asked = gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), chosen.c_str());
            char* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
            const bool there = now && chosen == now;
            g_free(now);
            if (there) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
            return there;
        }));
        auto path = picked.get();
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, core::OrderedJson(chosen));
    });
}

}  // namespace
