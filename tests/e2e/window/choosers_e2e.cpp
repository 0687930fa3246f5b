// The native choosers of agent_pick_folder and chatgpt_pick_export. The test
// finds the dialog by its exact title among the program's windows and
// answers it the way its buttons do: cancel (null), or a folder or file
// chosen and accepted (its path).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/commands_folder.h"
#include "chatgpt/picker.h"
#include "harness.h"
#include "shell/main_thread.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace window_e2e;
using Picked = core::Expected<core::OrderedJson>;

struct Chooser {
    const char* name;
    std::function<Picked()> pick;
    const char* title;
    GtkFileChooserAction action;
    // The one filter a file chooser offers (and takes one file with);
    // nullptr: not checked.
    const char* filter;
    // Makes the choice in `dir` and returns its path.
    std::function<std::string(const testing_support::TempDir& dir)> make_choice;
    // Moves the chooser to the choice.
    gboolean (*go_to)(GtkFileChooser*, const char*);
};

void PrintTo(const Chooser& c, std::ostream* out) { *out << c.name; }

// The open chooser with `title`, once it is shown.
GtkWidget* find_chooser(const char* title) {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_mapped(w)) continue;
        const char* shown = gtk_window_get_title(GTK_WINDOW(w));
        if (shown && std::string_view(shown) == title) found = w;
    }
    g_list_free(all);
    return found;
}

// Runs `act` on the main thread with the chooser until it answers true.
bool answer_chooser(const Chooser& c, const std::function<bool(GtkWidget*)>& act) {
    return testing_support::wait_for([&] {
        return shell::invoke([&] {
                   GtkWidget* dialog = find_chooser(c.title);
                   if (!dialog) return false;
                   GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
                   EXPECT_EQ(gtk_file_chooser_get_action(chooser), c.action);
                   if (c.filter) {
                       EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
                       GSList* filters = gtk_file_chooser_list_filters(chooser);
                       EXPECT_EQ(g_slist_length(filters), 1u);
                       if (filters) {
                           EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), c.filter);
                       }
                       g_slist_free(filters);
                   }
                   return act(dialog);
               })
            .get();
    });
}

// A pick on a thread of its own; however the test ends, a chooser still
// open is cancelled so that the pick returns.
testing_support::Background<Picked> pick(const Chooser& c) {
    return testing_support::Background<Picked>(c.pick, [title = c.title] {
        (void)shell::invoke([title] {
            if (GtkWidget* d = find_chooser(title)) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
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

class NativeChooser : public ::testing::TestWithParam<Chooser> {};

TEST_P(NativeChooser, CancelAnswersNullAndAChoiceItsPath) {
    const Chooser& c = GetParam();
    ASSERT_TRUE(desktop());
    testing_support::TempDir dir;
    const std::string chosen = c.make_choice(dir);

    run_shell(
        "http://127.0.0.1:9/", [] { return shell::create_window(parent_window()); },
        [&] {
            auto cancelled = pick(c);
            ASSERT_TRUE(answer_chooser(c, [](GtkWidget* d) {
                gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
                return true;
            })) << "the chooser did not show";
            auto none = cancelled.get();
            ASSERT_TRUE(none);
            EXPECT_TRUE(none->is_null());

            auto picked = pick(c);
            // Go to the choice, and press the accept button once the chooser
            // shows it as its choice.
            bool asked = false;
            ASSERT_TRUE(answer_chooser(c, [&](GtkWidget* d) {
                if (!asked) asked = c.go_to(GTK_FILE_CHOOSER(d), chosen.c_str());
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

INSTANTIATE_TEST_SUITE_P(
    Choosers, NativeChooser,
    ::testing::Values(Chooser{"folder", [] { return app::agent_pick_folder(); }, app::PICK_FOLDER_TITLE,
                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr,
                              [](const testing_support::TempDir& dir) { return dir.mkdir("work space"); },
                              gtk_file_chooser_set_current_folder},
                      Chooser{
                          "export", [] { return Picked(chatgpt::chatgpt_pick_export()); }, "ChatGPT export",
                          GTK_FILE_CHOOSER_ACTION_OPEN, "ChatGPT export (zip)",
                          [](const testing_support::TempDir& dir) { return dir.write("my export.zip", "PK\x05\x06"); },
                          gtk_file_chooser_set_filename}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
