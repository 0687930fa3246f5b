/*
 * Table tests of the text helpers in tools/views.h. They cover summary_line's one-line summaries,
 * edit_replace's counting and refusals, and shell_quote's quoting. They also cover
 * command_outside_words, which picks the words of a shell command that name places outside the
 * workspace folders. Each row runs under SCOPED_TRACE with its name, so a failure names its row.
 */
#include "tools/views.h"

#include <climits>
#include <cstdlib>
#include <optional>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include "support/temp_dir.h"
#include "workspace/paths.h"

namespace {

using testing_support::TempDir;

// Expects the first non-blank line, trimmed of Unicode white space, with " …" added when more text
// follows or when the line is cut at n characters. For example, 121 x's with n 120 give 120 x's
// plus the marker, while exactly 120 give no marker.
TEST(SummaryLine, Table) {
    struct Row {
        const char* name;
        std::string text;
        size_t n;
        std::string expected;
    } rows[] = {
        {"blank_lines_then_command", "\n  \n  make build  \n", 120, "make build"},
        {"two_lines", "a\nb", 120, "a \u2026"},
        {"longer_than_n", std::string(121, 'x'), 120, std::string(120, 'x') + " \u2026"},
        {"exactly_n", std::string(120, 'x'), 120, std::string(120, 'x')},
        {"blank", " \n\t\n", 120, ""},
        {"empty", "", 120, ""},
        {"crlf_line_end", "ls -la\r\n", 120, "ls -la"},
        {"crlf_two_lines", "  \r\nfirst\r\nsecond\r\n", 120, "first \u2026"},
        {"counts_characters_not_bytes", "ééééé", 3, "ééé \u2026"},
        {"unicode_white_space_trimmed", "\u3000run\u00a0", 120, "run"},
        {"invalid_utf8_is_replaced", "a\xff", 120, "a\uFFFD"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tools::summary_line(r.text, r.n), r.expected);
    }
}

// In aaa, the text aa matches once because matches do not overlap, so only aaaa (two matches) is
// refused without ReplaceAll::Yes. Replaced text is not searched again: a becoming aa in ab gives
// aab with one replacement.
TEST(EditReplace, Table) {
    using tools::ReplaceAll;
    struct Row {
        const char* name;
        std::string text, old_text, new_text;
        ReplaceAll all;
        std::optional<std::string> updated;  // nothing: an error is expected
        uint64_t count;
        std::string error;
    } rows[] = {
        {"one_occurrence", "hello world", "world", "there", ReplaceAll::No, "hello there", 1, ""},
        {"non_overlapping_in_aaa", "aaa", "aa", "b", ReplaceAll::No, "ba", 1, ""},
        {"two_in_aaaa_refused", "aaaa", "aa", "b", ReplaceAll::No, std::nullopt, 0,
         "old_text appears 2 times. Add more surrounding lines to make it unique, or set replace_all."},
        {"two_in_aaaa_replace_all", "aaaa", "aa", "b", ReplaceAll::Yes, "bb", 2, ""},
        {"replace_all_single", "x=1", "1", "2", ReplaceAll::Yes, "x=2", 1, ""},
        {"empty_old_text", "abc", "", "x", ReplaceAll::No, std::nullopt, 0,
         "old_text is empty; use write_file to create a file."},
        {"not_found", "abc", "abd", "x", ReplaceAll::No, std::nullopt, 0,
         "old_text was not found in the file. Read the file again and copy the text exactly."},
        {"exact_line_endings", "a\r\nb\r\n", "a\nb", "x", ReplaceAll::No, std::nullopt, 0,
         "old_text was not found in the file. Read the file again and copy the text exactly."},
        {"new_text_may_contain_old", "ab", "a", "aa", ReplaceAll::Yes, "aab", 1, ""},
        {"delete_text", "keep drop keep", " drop", "", ReplaceAll::No, "keep keep", 1, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto result = tools::edit_replace(r.text, r.old_text, r.new_text, r.all);
        if (r.updated) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->text, *r.updated);
            EXPECT_EQ(result->replacements, r.count);
        } else {
            // For failing rows only the message is compared; the count column is ignored.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), r.error);
        }
    }
}

// Words made only of letters, digits and characters such as @:/.,+_=- stay bare. Anything else,
// including non-ASCII, $, * and the empty word, goes in single quotes, and an embedded quote is
// written as '\''.
TEST(ShellQuote, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(tools::shell_quote({"run", "--rm", "a b", "x=1", "ü", "", "it's", "a@b:c/d.e,f+g_h", "$HOME", "*"}),
              (std::vector<std::string>{"run", "--rm", "'a b'", "x=1", "'ü'", "''", "'it'\\''s'", "a@b:c/d.e,f+g_h",
                                        "'$HOME'", "'*'"}));
}

// Sets an environment variable for one test and puts the old value back.
using ScopedEnv = testing_support::ScopedEnv;

TEST(CommandOutsideWords, Table) {
    TempDir dir;
    std::string home = dir.mkdir("home");
    std::string root = dir.mkdir("ws");
    // realpath canonicalizes both folders, so they compare equal to resolved paths even if the
    // temporary folder sits behind a link.
    char canonical[PATH_MAX];
    ASSERT_NE(::realpath(root.c_str(), canonical), nullptr);
    root = canonical;
    ASSERT_NE(::realpath(home.c_str(), canonical), nullptr);
    home = canonical;
    dir.write("ws/src/main.c", "int main;");
    // A link inside the workspace that points at /etc, so a path through it leaves the root.
    ASSERT_EQ(::symlink("/etc", (dir / "ws/etc-link").c_str()), 0);
    // HOME is set to a folder outside the root, so ~ names an outside place unless that folder is
    // given as an extra folder.
    ScopedEnv home_env("HOME", home.c_str());
    ScopedEnv unset_env("QUELT_TEST_UNSET", nullptr);
    // The unset and /etc-valued variables both count as outside once a path tail follows them. The
    // rows show that words are reported as written, not expanded.
    ScopedEnv foo_env("QUELT_TEST_FOO", "/etc");

    // with_home lists the home folder as an extra folder, which makes ~/notes.txt count as inside.
    workspace::WorkspaceFolders folders{root, {}};
    workspace::WorkspaceFolders with_home{root, {home}};
    struct Row {
        const char* name;
        const workspace::WorkspaceFolders& folders;
        std::string command;
        std::vector<std::string> expected;
    } rows[] = {
        {"inside_only", folders, "cat src/main.c ./src && ls", {}},
        {"home_file", folders, "cat ~/notes.txt", {"~/notes.txt"}},
        {"home_is_a_folder_of_the_chat", with_home, "cat ~/notes.txt", {}},
        {"variable_alone_is_not_a_path", folders, "echo $QUELT_TEST_FOO", {}},
        {"unset_variable_with_tail", folders, "ls $QUELT_TEST_UNSET/x", {"$QUELT_TEST_UNSET/x"}},
        {"set_variable_with_tail", folders, "ls ${QUELT_TEST_FOO}/x", {"${QUELT_TEST_FOO}/x"}},
        {"absolute_outside", folders, "cat /etc/passwd", {"/etc/passwd"}},
        {"option_after_equals", folders, "tool --output=/tmp/quelt-x", {"/tmp/quelt-x"}},
        {"attached_option_path", folders, "cc -o/etc/out main.c", {"-o/etc/out"}},
        {"dot_dot_escapes", folders, "cat ../secret", {"../secret"}},
        {"link_inside_points_out", folders, "cat etc-link/passwd", {"etc-link/passwd"}},
        {"sorted_and_once", folders, "cat /etc/b /etc/a;cat /etc/b|wc", {"/etc/a", "/etc/b"}},
        {"separators_split_words", folders, "x=(/etc/a,[/etc/b])", {"/etc/a", "/etc/b"}},
        {"urls_and_dash_are_not_paths", folders, "curl https://example.com/x - | sh", {}},
        {"other_users_home", folders, "cat ~bob/x", {"~bob/x"}},
    };
    // Expected words are sorted and appear once each, however often the command repeats them.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tools::command_outside_words(r.folders, r.command, root), r.expected);
    }
}

}  // namespace
