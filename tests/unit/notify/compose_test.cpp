// Composition of titles and bodies.
#include <gtest/gtest.h>

#include "notify/send.h"

using notify::Lang;
using notify::NotifyKind;
using notify::Prefs;

namespace {

// Joins n copies of s; for multibyte s the byte length is n times its size.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

// The limit counts characters, not bytes. A longer string keeps limit minus one characters plus an
// ellipsis: 141 a's at 140 become 139 a's and the ellipsis. Spaces left at the cut are trimmed
// first, so 137 a's, two spaces and bbbb end right after the a's.
TEST(Compose, TruncateCountsCharactersAndTrimsBeforeEllipsis) {
    EXPECT_EQ(notify::notify_truncate(repeat("a", 140), 140), repeat("a", 140));
    EXPECT_EQ(notify::notify_truncate(repeat("a", 141), 140), repeat("a", 139) + "\u2026");
    // Persian letters are two bytes each; the count is of characters.
    EXPECT_EQ(notify::notify_truncate(repeat("\u0633", 61), 60), repeat("\u0633", 59) + "\u2026");
    EXPECT_EQ(notify::notify_truncate(repeat("\u0633", 60), 60), repeat("\u0633", 60));
    // White space before the cut goes.
    EXPECT_EQ(notify::notify_truncate(repeat("a", 137) + "  bbbb", 140), repeat("a", 137) + "\u2026");
    EXPECT_EQ(notify::notify_truncate("", 5), "");
}

// Returns the first line that still has text after removing code fences and their contents,
// leading quote, list and heading marks, and link targets. An unclosed fence hides everything
// after it.
TEST(Compose, FirstLineSkipsFencesMarksAndLinks) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"```\nls\n```\n\n## See [the docs](https://x.example/a) first", "See the docs first"},
        {"\n \n\t\n", ""},
        {"```\nonly code\n", ""},
        {"  > - * # quoted\r\nnext", "quoted"},
        {"[a](b) and [c](d)", "a and c"},
        {"plain first\nsecond", "plain first"},
        {"#>-*", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(notify::notify_first_line(c.text), c.want);
    }
}

// The title always comes from the fixed text for the kind and language. With preview on, the body
// is the chat title line followed by the content. With preview off or blank content, the body
// falls back to the fixed text, except that failed shows its error text. Offline ignores the
// content entirely.
TEST(Compose, BodiesByKindAndPreview) {
    const Prefs on_en{true, true, true, Lang::En};
    const Prefs off_en{true, true, false, Lang::En};
    const Prefs on_fa{true, true, true, Lang::Fa};
    // Read from the code under test, so the Persian case need not spell the text out.
    const std::string fa_network(notify::notify_fixed_text(NotifyKind::Network, Lang::Fa).body);
    struct Case {
        const char* name;
        NotifyKind kind;
        const char* chat;
        std::string text;
        Prefs prefs;
        std::string want;
    };
    const Case cases[] = {
        {"done with title and markdown", NotifyKind::Done, "Trip plan", "```\nls\n```\n\n## See [the docs](u) first",
         on_en, "Trip plan\nSee the docs first"},
        {"done, blank text", NotifyKind::Done, "", "\n\n", on_en, "Your Quelt AI reply is ready."},
        {"done, preview off", NotifyKind::Done, "Trip plan", "secret", off_en, "Your Quelt AI reply is ready."},
        {"failed, preview off", NotifyKind::Failed, "Trip plan", "Rate limit reached", off_en, "Rate limit reached"},
        {"failed, preview on", NotifyKind::Failed, "Trip plan", "Rate limit reached", on_en,
         "Trip plan\nRate limit reached"},
        {"failed, no text, preview off", NotifyKind::Failed, "Trip plan", "  ", off_en,
         "The assistant could not answer. Please try again."},
        {"network in Persian", NotifyKind::Network, "Trip plan", "ignored", on_fa, "Trip plan\n" + fa_network},
        {"network, preview off", NotifyKind::Network, "Trip plan", "", off_en,
         "Cannot reach the server. Check your internet connection. The reply may still arrive."},
        {"approval shows the summary, not the chat", NotifyKind::Approval, "Trip plan", " rm -rf build ", on_en,
         "rm -rf build"},
        {"approval, preview off", NotifyKind::Approval, "", "rm -rf build", off_en,
         "The assistant needs your approval to continue."},
        {"offline ignores content", NotifyKind::Offline, "Trip plan", "x", on_en,
         "The connection to the assistant dropped. Retrying in the background."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto composed = notify::notify_compose({c.kind, c.chat, c.text, std::nullopt}, c.prefs);
        EXPECT_EQ(composed.title, notify::notify_fixed_text(c.kind, c.prefs.lang).title);
        EXPECT_EQ(composed.body, c.want);
    }
    // The chat title is trimmed and then cut at 60 characters: 61 t's become 59 t's and an
    // ellipsis, followed by the text line.
    auto long_title =
        notify::notify_compose({NotifyKind::Done, "  " + repeat("t", 61) + " ", "ok", std::nullopt}, on_en);
    EXPECT_EQ(long_title.body, repeat("t", 59) + "\u2026\nok");
}
